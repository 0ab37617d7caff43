/*
 * Turns a server's set-up reply into the transfer method for one module and keeps it together with
 * the parameters found in the same reply. CreateFromXML gets the method from GetPolicyNameFromXML,
 * parses both parameter records and hands them to the new policy, whose destructor frees them. The
 * choice passes two gates: the reply's enabled flag, then a module list from the local setting or
 * the reply. Whatever fails either gate streams. The method can still change afterwards through
 * SetStream, and IsTarvo judges the current value.
 */
#include "transfer/policy/CZantroTransferPolicy.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <strings.h>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/XmlTagReader.h"

namespace {

// Takes each character as unsigned char because std::tolower is undefined for negative values,
// which a plain char can hold for non-ASCII bytes.
std::string ToLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// Returns a record even when the reply has no "UdpTest" element, so a policy built by
// CreateFromXML has a non-null UdpTestParameters.
UdpTestParameters* UdpTestParameters::CreateFromXML(const std::string& reply) {
    auto* parameters = new UdpTestParameters();
    const std::string block = GetXmlTagValue(reply, "UdpTest");
    GetXmlTagUInt32(block, "UdpTest.Timeout", parameters->UdpTestTimeout);
    return parameters;
}

std::string UdpTestParameters::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "UdpTestParameters:", this);
    text += DumpField(indent, "UdpTestTimeout") + StringFormat("<%u>\n", UdpTestTimeout);
    return text;
}

CZantroTransferPolicy::CZantroTransferPolicy(const std::string& transferMethod)
    : ModuleName("*"), TransferMethod(transferMethod) {}

// The leading :: picks the global types; inside the class the same names mean the member pointers.
CZantroTransferPolicy::CZantroTransferPolicy(const std::string& moduleName, const std::string& transferMethod,
                                             ::TarvoParameters* tarvoParameters,
                                             ::UdpTestParameters* udpTestParameters)
    : ModuleName(moduleName), TransferMethod(transferMethod), TarvoParameters(tarvoParameters),
      UdpTestParameters(udpTestParameters) {}

// The policy is the only owner of both records, which is why copying it is deleted: a copy would
// free them twice. Deleting a null pointer does nothing.
CZantroTransferPolicy::~CZantroTransferPolicy() {
    delete TarvoParameters;
    TarvoParameters = nullptr;
    delete UdpTestParameters;
    UdpTestParameters = nullptr;
}

std::string CZantroTransferPolicy::GetPolicyNameFromXML(::CLog* logger, const std::string& moduleName,
                                                        const std::string& reply) {
    static const char* const where = "CZantroTransferPolicy::GetPolicyNameFromXML";
    // Module name and list are both lowered before they are compared, so "UploadThread" and
    // "uploadthread" match. The log lines keep the name as the caller gave it.
    const std::string module = ToLower(moduleName);
    const std::string excluded = "-" + module;

    const std::string block = GetXmlTagValue(reply, "tarvoparameters");
    const std::string enabled = GetXmlTagValue(block, "tarvo.enabled");
    // An empty flag and any value other than "true" (in any case) end here, before the local
    // setting is read. The local setting can therefore choose modules but cannot turn the method
    // on: with "false" in the reply and "uploadthread" set locally, the result is still Stream.
    if (enabled.empty()) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - tarvo.enabled is empty, return <%s> for module <%s>", where,
                           kTransferMethodStream, moduleName.c_str()));
        return kTransferMethodStream;
    }
    if (strcasecmp(enabled.c_str(), "true") != 0) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - tarvo.enabled value <%s> return <%s> for module <%s>", where,
                           enabled.c_str(), kTransferMethodStream, moduleName.c_str()));
        return kTransferMethodStream;
    }

    BaseSettings settings(logger);
    std::string list = settings.GetTarvoEnabled();
    if (!list.empty())
        LogTo(logger, kLogWarn,
              StringFormat("%s - local registry setting is determining transfer policy <%s>", where,
                           list.c_str()));
    else
        list = GetXmlTagValue(block, "tarvo.modules");
    list = ToLower(list);

    std::string result;
    // The order of these tests matters. "*" and "-" count only when they are the whole list. The
    // excluded form is looked for before the plain name, because "-uploadthread" also contains
    // "uploadthread" and would otherwise select the module. For "uploadthread,-downloadthread",
    // UploadThread gets Tarvo-Everything and DownloadThread gets Stream;
    // "-uploadthread,uploadthread" gives Stream for UploadThread.
    if (list.empty())
        result = kTransferMethodStream;
    else if (list == "*")
        result = kTransferMethodTarvoEverything;
    else if (list == "-")
        result = kTransferMethodStream;
    else if (list.find(excluded) != std::string::npos)
        result = kTransferMethodStream;
    else if (list.find(module) != std::string::npos)
        result = kTransferMethodTarvoEverything;
    else {
        result = kTransferMethodStream;
        LogTo(logger, kLogDebug,
              StringFormat("%s - module <%s> not listed.  default to use <%s>", where, moduleName.c_str(),
                           result.c_str()));
    }
    LogTo(logger, kLogDebug,
          StringFormat("%s - Given module list <%s> return <%s> for module <%s>", where, list.c_str(),
                       result.c_str(), moduleName.c_str()));
    return result;
}

CZantroTransferPolicy* CZantroTransferPolicy::CreateFromXML(::CLog* logger, const std::string& moduleName,
                                                            const std::string& reply) {
    // The parameters are parsed whatever the method is, so a policy that streams may still carry
    // them. Use IsTarvo, not a null check on the records, to tell the methods apart.
    const std::string method = GetPolicyNameFromXML(logger, moduleName, reply);
    ::TarvoParameters* parameters = ::TarvoParameters::ParseXml(reply);
    ::UdpTestParameters* udp = ::UdpTestParameters::CreateFromXML(reply);
    return new CZantroTransferPolicy(moduleName, method, parameters, udp);
}

// Changes only the method; the parameter records stay in place until the destructor runs.
void CZantroTransferPolicy::SetStream() {
    TransferMethod = kTransferMethodStream;
}

bool CZantroTransferPolicy::IsTarvo() {
    return !TransferMethod.empty() &&
           (TransferMethod == kTransferMethodTarvoEverything || TransferMethod == kTransferMethodTarvoData);
}

std::string CZantroTransferPolicy::Dump(const std::string& indent) {
    const std::string deeper = indent + "    ";
    std::string text = DumpHeader(indent, "CZantroTransferPolicy:", this);
    text += DumpField(indent, "ModuleName") + StringFormat("<%s>\n", ModuleName.c_str());
    text += DumpField(indent, "TransferMethod") + StringFormat("<%s>\n", TransferMethod.c_str());
    // Dumping can change the policy: the default record installed here stays as the policy's own
    // and is freed by the destructor. A null check on TarvoParameters gives a different answer
    // after the first dump.
    if (!TarvoParameters)
        TarvoParameters = ::TarvoParameters::CreateDefault();
    text += TarvoParameters->Dump(deeper);
    // Missing UDP parameters are printed as null and stay null, unlike the record above.
    if (!UdpTestParameters)
        text += DumpField(indent, "UdpTestParameters") + "<(null)>\n";
    else
        text += UdpTestParameters->Dump(deeper);
    return text;
}

std::string CZantroTransferPolicy::DumpText() {
    return Dump("");
}
