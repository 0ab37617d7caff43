/*
 * Turns "name=value" lines into a map and serves it through the property bag interface. Loading,
 * setting, reading and writing all go through the same lower-cased key, so "Width" and "WIDTH" are
 * one entry and the later value wins.
 */
#include "control/host/ParamBag.h"
#include "platform/core/FileStream.h"

#include <cctype>

using namespace platform::com;

std::string ParamBag::Key(const std::string& name) {
    std::string key = name;
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

Outcome ParamBag::LoadFile(const std::string& path) {
    platform::InputFileStream file(path);
    if (!file)
        return Outcome::Failure("cannot read the PARAM file " + path);
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Cut before the blank test, so an empty line ending in CR LF is skipped too.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The first "=" splits: "a=b=c" gives "a" the value "b=c". Spaces are kept, and entries
        // stored before a bad line stay.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            return Outcome::Failure(path + ":" + std::to_string(number) + ": not a name=value line");
        Set(line.substr(0, equals), line.substr(equals + 1));
    }
    // A read that fails (a folder, a device error) is no end of the page.
    if (file.bad())
        return Outcome::Failure("cannot read the PARAM file " + path);
    return Outcome::Ok();
}

void ParamBag::Set(const std::string& name, const std::string& value) {
    m_values[Key(name)] = value;
}

HRESULT ParamBag::QueryInterface(const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    // No reference is counted, so the bag's owner must keep it alive while anyone holds the
    // pointer.
    if (iid == IID_IUnknown || iid == IID_IPropertyBag) {
        *object = static_cast<IPropertyBag*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ParamBag::Read(const std::string& name, Variant& value) {
    const auto it = m_values.find(Key(name));
    if (it == m_values.end())
        return E_INVALIDARG;
    value = Variant(it->second);
    return S_OK;
}

HRESULT ParamBag::Write(const std::string& name, const Variant& value) {
    Set(name, value.ToString());
    return S_OK;
}
