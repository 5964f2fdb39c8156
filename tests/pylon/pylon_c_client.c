/*
 * A C program of the product that uses libpylon.so the way the product's
 * other programs do: it loads the library with dlopen and calls every
 * export against an update service.
 *
 *   pylon_c_client LIBRARY URL DOWNLOADS FIREWALL DEFS PROXYHOST PROXYPORT USER PASSWORD
 *
 * The service must offer "Software" (a package setup-7.1.bin for requester
 * 6.0), "ThreatDef" (one incremental package from the engine's version) and,
 * for requester version -2, a firewall archive. Prints one line per call and
 * exits 0 when every call gave what it should.
 */

#include "pylon/include/pylon.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

/* Loads the pylon library with dlopen, resolves each export through LOOKUP and calls them in a
   fixed order against the service named on the command line, printing one ok or FAIL line per
   check through Check. The callbacks and Check share these globals: Progress counts in-progress
   states and keeps the last other state in g_finalState, LogHook counts log lines, and Check
   counts failures, which alone decide the exit status. Before each later call that reports
   progress, g_finalState is set back to -1, so a final state left by an earlier call cannot
   satisfy the next check. */
static int g_finalState = -1;
static int g_progressCalls = 0;
static int g_logLines = 0;
static int g_failures = 0;

static int Progress(void* userData, const char* name, int state, int total, unsigned received,
                    int* flag) {
    (void)name;
    (void)total;
    (void)received;
    (void)flag;
    /* Only calls whose userData is the address of g_finalState are counted, so a callback handed
       other data changes nothing and gets 0. */
    if (userData != &g_finalState) {
        return 0;
    }
    /* States 0 and 1 count as progress; any other state is kept as the final one, which the checks
       below expect to be 3, or 4 for ThreatUpdateViaProxy. */
    if (state == 0 || state == 1) {
        ++g_progressCalls;
    } else {
        g_finalState = state;
    }
    return 1;
}

static void LogHook(int level, const char* system, const char* context, const char* message) {
    (void)level;
    (void)system;
    (void)context;
    (void)message;
    /* Only counts lines; the check near the end needs at least one line to have reached the hook. */
    ++g_logLines;
}

static void Check(int ok, const char* what) {
    /* "ok  " is padded to the width of "FAIL" so the call names line up in the output. */
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) {
        ++g_failures;
    }
}

static int FileExists(const char* path) {
    struct stat st;
    /* True only for a regular file, so a directory at the path fails the check. */
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* Declares pNAME with the type of the export's declaration in pylon.h, so calls through it are
   checked against the header; it returns 1 from main when the export is missing, so it only works
   inside main after library is set. */
#define LOOKUP(name)                                                                               \
    __typeof__(name)* p##name = (__typeof__(name)*)dlsym(library, #name);                          \
    if (p##name == NULL) {                                                                         \
        fprintf(stderr, "missing export %s\n", #name);                                             \
        return 1;                                                                                  \
    }

int main(int argc, char** argv) {
    /* The program name plus nine arguments; a wrong count exits with 2, apart from the 1 used when
       loading or a check fails. */
    if (argc != 10) {
        fprintf(stderr,
                "usage: %s LIBRARY URL DOWNLOADS FIREWALL DEFS PROXYHOST PROXYPORT USER "
                "PASSWORD\n",
                argv[0]);
        return 2;
    }
    const char* url = argv[2];
    const char* downloads = argv[3];
    const char* firewall = argv[4];
    const char* defs = argv[5];
    const char* proxyHost = argv[6];
    int proxyPort = 0;
    /* proxyPort stays 0 when argv[7] does not start with a number. */
    sscanf(argv[7], "%d", &proxyPort);
    const char* user = argv[8];
    const char* password = argv[9];

    /* RTLD_NOW resolves all of the library's symbols at load time, so an unresolved one fails here
       rather than at the first call. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    LOOKUP(SetPylonLoggingCallback)
    LOOKUP(PylonDownload)
    LOOKUP(PylonProxyDownload)
    LOOKUP(GetNextVersionNumber)
    LOOKUP(ProxyGetNextVersionNumber)
    LOOKUP(ThreatUpdate)
    LOOKUP(ThreatUpdateViaProxy)
    LOOKUP(FirewallUpdate)

    Check(pSetPylonLoggingCallback(LogHook) == LogHook, "SetPylonLoggingCallback");

    /* Receives the path of the downloaded file; its size is passed with it so the library knows
       the room. */
    char path[512];
    unsigned status = 0;
    int result =
        pPylonDownload(url, 405, "6.0.0.0", "000", "5", 0, "V", "Software", "EN", "", "6.0",
                       downloads, path, (int)sizeof path, &status, Progress, &g_finalState);
    Check(result == 1 && status == 200 && FileExists(path) && g_finalState == 3 &&
              g_progressCalls > 0,
          "PylonDownload");
    /* Removed so that the proxy download must write the file again; a leftover would let
       FileExists pass on its own. */
    remove(path);

    g_finalState = -1;
    result = pPylonProxyDownload(proxyHost, proxyPort, 1, "", user, password, url, 405, "6.0.0.0",
                                 "000", "5", 0, "V", "Software", "EN", "", "6.0", downloads, path,
                                 (int)sizeof path, &status, Progress, &g_finalState);
    Check(result == 1 && FileExists(path) && g_finalState == 3, "PylonProxyDownload");
    remove(path);

    /* Starts as "junk" so the comparison passes only if the call wrote the package name; it is
       reset the same way before the proxy variant. */
    char version[64] = "junk";
    result = pGetNextVersionNumber(url, 405, "6.0.0.0", "000", "5", 0, "V", "Software", "EN", "",
                                   "6.0", version, (int)sizeof version, &status);
    Check(result == 1 && strcmp(version, "setup-7.1.bin") == 0, "GetNextVersionNumber");

    strcpy(version, "junk");
    result = pProxyGetNextVersionNumber(proxyHost, proxyPort, 1, "", user, password, url, 405,
                                        "6.0.0.0", "000", "5", 0, "V", "Software", "EN", "", "6.0",
                                        version, (int)sizeof version, &status);
    Check(result == 1 && strcmp(version, "setup-7.1.bin") == 0, "ProxyGetNextVersionNumber");

    g_finalState = -1;
    result = pThreatUpdate(url, 405, "6.0.0.0", "000", "5", 0, "V", "ThreatDef", "EN", "",
                           downloads, defs, &status, 0, Progress, &g_finalState);
    Check(result == 1 && g_finalState == 3, "ThreatUpdate");

    g_finalState = -1;
    result = pThreatUpdateViaProxy(proxyHost, proxyPort, 1, "", user, password, url, 405, "6.0.0.0",
                                   "000", "5", 0, "V", "ThreatDef", "EN", "", downloads, defs,
                                   &status, 0, Progress, &g_finalState);
    Check(result == 1 && g_finalState == 4, "ThreatUpdateViaProxy");

    g_finalState = -1;
    char rules[600];
    /* After the firewall update, this file must exist under the firewall directory. */
    snprintf(rules, sizeof rules, "%s/version.txt", firewall);
    /* The six arguments in the proxy calls' positions are NULL or 0 here, and the requester
       version "-2" is what the service answers with the firewall archive. */
    result = pFirewallUpdate(NULL, 0, 0, NULL, NULL, NULL, url, 405, "6.0.0.0", "000", "5", 0, "V",
                             "ThreatDef", "-2", "EN", "", downloads, firewall, &status, Progress,
                             &g_finalState);
    Check(result == 1 && g_finalState == 3 && FileExists(rules), "FirewallUpdate");

    Check(g_logLines > 0, "log lines reached the hook");
    /* Passing NULL unhooks LogHook; as with the first call, the return must equal the hook just
       set. */
    Check(pSetPylonLoggingCallback(NULL) == NULL, "SetPylonLoggingCallback(NULL)");
    dlclose(library);
    /* Exits 0 only when no check failed. */
    return g_failures == 0 ? 0 : 1;
}
