// What a new connection can take its settings from: the transfer manager, or a job of a
// transfer. It fills the connection's logging flags, status windows, cancel and pause events, log
// level, proxy, server URLs and account.
#pragma once

class CZantroConnect;

class ConnectionSource {
public:
    virtual ~ConnectionSource() = default;
    virtual void ConfigureConnection(CZantroConnect& connection) = 0;
};
