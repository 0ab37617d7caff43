/*
 * Builds, copies and prints the RUFT settings that a server reply carries for one transfer.
 * ParseXml first checks whether RUFT is enabled, then takes a default object and lets the tag
 * readers write into it. Each TarvoParameters owns its XferParams record, so copying duplicates
 * the record and destruction frees it.
 */
#include "ruft/TarvoParameters.h"

#include <algorithm>
#include <cinttypes>
#include <strings.h>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/XmlTagReader.h"

// The plain copy brings the pattern list along, so it is emptied afterwards. Callers that need the
// patterns must fill them in again.
XferParams* CopyXferParams(const XferParams& source) {
    auto* copy = new XferParams(source);
    copy->E_option_patterns.clear();
    return copy;
}

// A null XferParams stays null. Sharing the pointer instead would make both destructors delete the
// same record.
TarvoParameters::TarvoParameters(const TarvoParameters& other)
    : TarvoEnabled(other.TarvoEnabled), TarvoAccessUrl(other.TarvoAccessUrl),
      ServerAddress(other.ServerAddress), UserName(other.UserName), Password(other.Password),
      XferParams(other.XferParams ? CopyXferParams(*other.XferParams) : nullptr) {}

TarvoParameters::~TarvoParameters() {
    delete XferParams;
    XferParams = nullptr;
}

TarvoParameters* TarvoParameters::CreateDefault() {
    auto* parameters = new TarvoParameters();
    parameters->ServerAddress = "000.000.000.000";
    // The member XferParams hides the type of the same name inside this class, hence the leading
    // colons.
    parameters->XferParams = new ::XferParams();
    ::XferParams& xfer = *parameters->XferParams;
    xfer.tcp_port = 0;
    xfer.udp_port = 0;
    xfer.target_rate = 0;
    xfer.min_rate = 5000;
    xfer.k_option = 0;
    xfer.p_flag = true;
    return parameters;
}

TarvoParameters* TarvoParameters::ParseXml(const std::string& reply) {
    const std::string block = GetXmlTagValue(reply, "tarvoparameters");
    const std::string enabled = GetXmlTagValue(block, "tarvo.enabled");
    // "TRUE" passes; "1" or an empty value gives null before anything is allocated.
    if (strcasecmp(enabled.c_str(), "true") != 0)
        return nullptr;

    // The defaults must be in place before the tags are read, because the readers below write over
    // them, for example over the min_rate of 5000.
    TarvoParameters* parameters = CreateDefault();
    parameters->TarvoEnabled = true;
    ::XferParams& xfer = *parameters->XferParams;
    GetXmlTagString(block, "tarvo.accessurl", parameters->TarvoAccessUrl);
    GetXmlTagString(block, "tarvo.server.address", parameters->ServerAddress);
    GetXmlTagString(block, "tarvo.server.username", parameters->UserName);
    GetXmlTagString(block, "tarvo.server.password", parameters->Password);
    GetXmlTagUInt16(block, "tarvo.tcp.port", xfer.tcp_port);
    GetXmlTagUInt16(block, "tarvo.udp.port", xfer.udp_port);
    GetXmlTagUInt64(block, "tarvo.target.rate", xfer.target_rate);
    GetXmlTagUInt64(block, "tarvo.minimum.rate", xfer.min_rate);
    // Set for each parsed reply, whatever its tags say; CreateDefault does not set it.
    xfer.w_flag = true;
    GetXmlTagPolicy(block, "tarvo.transfer.policy", xfer.policy);
    GetXmlTagCipher(block, "tarvo.encryption.method", xfer.encryption);
    GetXmlTagUInt32(block, "tarvo.read.blocksize", xfer.read_block_size);
    GetXmlTagUInt32(block, "tarvo.write.blocksize", xfer.write_block_size);
    GetXmlTagBool(block, "tarvo.preserve.groupid", xfer.preserve_gid);
    GetXmlTagBool(block, "tarvo.preserve.userid", xfer.preserve_uid);
    GetXmlTagCharPtr(block, "tarvo.destination.root", xfer.destination_root);
    return parameters;
}

std::string TarvoParameters::Dump(const std::string& indent) const {
    std::string text = DumpHeader(indent, "TarvoParameters:", this);
    text += DumpField(indent, "TarvoEnabled") + StringFormat("<%d>\n", TarvoEnabled ? 1 : 0);
    text += DumpField(indent, "TarvoAccessUrl") + StringFormat("<%s>\n", TarvoAccessUrl.c_str());
    return text;
}
