// The page's PARAMs as a property bag: read from a file of "name=value" lines (names compared
// without regard to case; blank lines and lines starting with "#" are skipped).
#pragma once

#include "DovrelBase/cpp/Outcome.h"
#include "platform/com/ComTypes.h"

#include <map>
#include <string>

class ParamBag final : public platform::com::IPropertyBag {
public:
    // A failure saying why when the file cannot be read (opened or read to its end) or a line has
    // no name and "=".
    Outcome LoadFile(const std::string& path);
    void Set(const std::string& name, const std::string& value);

    platform::com::HRESULT QueryInterface(const platform::com::IID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    platform::com::HRESULT Read(const std::string& name, platform::com::Variant& value) override;
    platform::com::HRESULT Write(const std::string& name, const platform::com::Variant& value) override;

private:
    static std::string Key(const std::string& name);
    std::map<std::string, std::string> m_values;
};
