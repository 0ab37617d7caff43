/*
 * Builds a job's order from its two locations and a private copy of the transfer parameters, and
 * prints the job as text.
 */
#include "ruft/session/TarvoJob.h"

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "ruft/TarvoParameters.h"

const char* GetTarvoJobTypeName(int type) {
    switch (type) {
    case 0:
        return "Undefined";
    case 1:
        return "None";
    case 2:
        return "Upload";
    case 3:
        return "Download";
    default:
        return "???";
    }
}

void TarvoJob::SetRuftJobOrder(const XferParams& parameters) {
    // The order holds plain pointers to the locations and to the parameters copy, so the old order
    // goes before the copy it points to is freed. Set both locations before this call, and do not
    // replace them while the order is in use.
    RuftJobOrder.reset();
    m_orderParameters.reset(CopyXferParams(parameters));
    RuftJobOrder = std::make_unique<Tarvo::RuftManager::RuftJobOrder>();
    RuftJobOrder->source = SrcLocation.get();
    RuftJobOrder->destination = DstLocation.get();
    RuftJobOrder->xferParams = m_orderParameters.get();
}

std::string TarvoJob::Dump(const std::string& indent) const {
    std::string text = DumpHeader(indent, "TarvoJob:", this);
    text += DumpField(indent, "TarvoJobType") + StringFormat("<%d>\n", static_cast<int>(Type));
    text += DumpField(indent, "ManagerJobId") + DumpAddress(ManagerJobId ? &*ManagerJobId : nullptr);
    text += DumpField(indent, "RuftJobOrder") + DumpAddress(RuftJobOrder.get());
    text += DumpField(indent, "SrcLocation") + DumpAddress(SrcLocation.get());
    text += DumpField(indent, "DstLocation") + DumpAddress(DstLocation.get());
    return text;
}
