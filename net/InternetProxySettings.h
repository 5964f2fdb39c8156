#pragma once

#include <string>

// The proxy record the caller owns; every HTTP request reads it, none keeps it
// beyond the request (the asynchronous session keeps a copy).
struct InternetProxySettings {
    bool bEnabled = false;
    std::string strServer;   // host name or address
    std::string strPort;     // decimal text, may be empty
    std::string strUserName; // for Basic proxy authentication
    std::string strPassword;
};
