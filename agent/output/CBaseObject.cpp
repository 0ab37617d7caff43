/*
 * Stores a node's path and root and cuts its name from the path.
 */
#include "output/CBaseObject.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

CBaseObject::CBaseObject(CLog* logger, std::string path, std::string root)
    : Path(std::move(path)), Root(std::move(root)) {
    LogTo(logger, kLogInfo, StringFormat("%s (%s)", Path.c_str(), Root.c_str()));
}

CBaseObject::~CBaseObject() = default;

std::string CBaseObject::GetName() {
    // "/data/a.txt" gives "a.txt"; a path ending in a slash gives an empty name.
    const size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}
