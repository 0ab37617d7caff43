// What the server tells the agent about RUFT for one transfer: whether RUFT may be used, the
// Tarvo access URL, the RUFT server's address and account, and the transfer settings to start
// tvcp with.
#pragma once

#include <string>

#include "ruft/XferParams.h"

class TarvoParameters {
public:
    // TarvoEnabled true, empty texts, no XferParams.
    TarvoParameters() = default;
    // A deep copy; the copy's XferParams comes from CopyXferParams.
    TarvoParameters(const TarvoParameters& other);
    TarvoParameters& operator=(const TarvoParameters&) = delete;
    virtual ~TarvoParameters();

    // The parameters of a set-up reply, or null when the reply does not enable RUFT
    // ("tarvo.enabled" inside "tarvoparameters" must be "true" in any case). Caller owns it.
    static TarvoParameters* ParseXml(const std::string& reply);
    // The defaults used when a reply has none. Caller owns it.
    static TarvoParameters* CreateDefault();

    std::string GetAccessUrl() const { return TarvoAccessUrl; }
    std::string GetServerAddress() const { return ServerAddress; }
    std::string GetUserName() const { return UserName; }
    std::string GetPassword() const { return Password; }

    // Header "TarvoParameters:" with the address, then TarvoEnabled and TarvoAccessUrl (never
    // the account or the password).
    std::string Dump(const std::string& indent) const;

    bool TarvoEnabled = true;
    std::string TarvoAccessUrl;
    std::string ServerAddress;
    std::string UserName;
    std::string Password;
    // Owned; null only for a default-constructed object.
    ::XferParams* XferParams = nullptr;
};

// A new XferParams with every scalar and text field of `source` and an empty pattern list.
XferParams* CopyXferParams(const XferParams& source);
