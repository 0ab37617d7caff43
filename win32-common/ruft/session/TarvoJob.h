// One job order of the persistent RUFT session: the direction, the order launched on the RUFT
// manager with its own copy of the transfer parameters, its two locations and the id the manager
// gave the job.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ruft/XferParams.h"
#include "ruft/manager/Location.h"
#include "ruft/manager/Manager.h"

enum class TarvoJobType : int { Undefined = 0, None = 1, Upload = 2, Download = 3 };

// "Undefined", "None", "Upload", "Download"; "???" for any other value.
const char* GetTarvoJobTypeName(int type);
inline const char* GetTarvoJobTypeName(TarvoJobType type) {
    return GetTarvoJobTypeName(static_cast<int>(type));
}

class TarvoJob {
public:
    // A job of the type with no order, no locations and no manager job id.
    explicit TarvoJob(TarvoJobType type) : Type(type) {}
    virtual ~TarvoJob() = default;
    TarvoJob(const TarvoJob&) = delete;
    TarvoJob& operator=(const TarvoJob&) = delete;

    // Replaces the job order (and its parameters copy) with a new one of the two locations and a
    // copy of `parameters`.
    void SetRuftJobOrder(const XferParams& parameters);
    // Header "TarvoJob:" with the job's address; the type, then the addresses of the manager job
    // id, the order and the two locations.
    std::string Dump(const std::string& indent) const;

    TarvoJobType Type;
    std::unique_ptr<Tarvo::RuftManager::Location> SrcLocation;
    std::unique_ptr<Tarvo::RuftManager::Location> DstLocation;
    std::unique_ptr<Tarvo::RuftManager::RuftJobOrder> RuftJobOrder;
    std::optional<std::string> ManagerJobId;

private:
    std::unique_ptr<XferParams> m_orderParameters; // the order's own copy
};
