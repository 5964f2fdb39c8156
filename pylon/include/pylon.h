#ifndef OMBRA_PYLON_H
#define OMBRA_PYLON_H

/*
 * The update-service client of the Ombra setup program, as the shared library
 * libpylon.so offers it to the other programs of the product.
 *
 * Every text is UTF-8 and NUL-terminated; every buffer size counts bytes,
 * including the terminating NUL, and a text never ends inside a character.
 * The functions are synchronous: every callback call happens on the calling
 * thread before the function returns. No function lets an exception out.
 *
 * The request parameters that every function takes first, in this order:
 *   baseUrl                  the service's request page (the part before '?')
 *   product                  product code
 *   appVersion               application version
 *   siteId                   site id
 *   status                   status
 *   stage                    stage
 *   vendor                   vendor code
 *   package                  package name ("Software", "ThreatDef", ...)
 *   language                 language code
 *   userKey                  user key
 *   requestorPackageVersion  the version the caller has
 * They are inserted into the query unchanged.
 *
 * The proxy forms take six proxy arguments in front: server (NULL: no proxy),
 * port, a credentials flag and a reserved text (both accepted and unused),
 * user name and password for Basic proxy authentication.
 */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PYLON_BUILDING_LIBRARY)
#define PYLON_API __attribute__((visibility("default")))
#else
#define PYLON_API
#endif

/*
 * Progress and completion. name is the package version while a package
 * downloads and empty otherwise; state 0 = downloading (totalSize = expected
 * size, received = bytes so far), 1 = may the update go on, 2 = finished with
 * failure, 3 = finished with success, 4 = nothing to update (or service
 * unavailable), 7 = failed. flag points to an int the callee owns (the value
 * 1, or the threat engine's reload flag while definitions are applied).
 * Returning 0 cancels where the state allows it.
 */
typedef int (*PylonProgressCallback)(void* userData, const char* name, int state, int totalSize,
                                     unsigned received, int* flag);

/* Receives every log line of the client, already formatted. Levels: 1 error,
 * 2 trace, 3 verbose. */
typedef void (*PylonLoggingCallback)(int level, const char* system, const char* context,
                                     const char* message);

/*
 * Asks the service for the package's manifest, picks the package to fetch,
 * downloads it into downloadFolder and checks its MD5. Returns 1 when the
 * exchange worked (also when no update is available: outPath then stays
 * empty), 0 on failure. outPath receives the downloaded file's path; a path
 * that does not fit outPathSize is refused. httpStatus receives the status of
 * the last request (0: no response; +10000 after a cancel). The callback, when
 * given, receives state 0 while the package downloads and one final call with
 * state 3 (success) or 2 (failure).
 *
 * The package is downloaded only when downloadFolder has room for it. A
 * transfer that fails for a reason that may pass (a broken or stalled
 * connection, a name that did not resolve, a 5xx answer) is tried again a few
 * times after growing pauses, during which the callback keeps receiving
 * state 0 calls (and may cancel); each retry continues the file where the
 * server takes ranges. The file grows as "<name>.part" beside its record
 * "<name>.part.info" and takes its name only once its MD5 checked; a part
 * that a later call can continue stays when the download fails, and the next
 * call for the same file of the same package continues it.
 */
PYLON_API int PylonDownload(const char* baseUrl, int product, const char* appVersion,
                            const char* siteId, const char* status, int stage, const char* vendor,
                            const char* package, const char* language, const char* userKey,
                            const char* requestorPackageVersion, const char* downloadFolder,
                            char* outPath, int outPathSize, unsigned* httpStatus,
                            PylonProgressCallback callback, void* userData);

PYLON_API int PylonProxyDownload(const char* proxyServer, int proxyPort, int hasCredentials,
                                 const char* reserved, const char* proxyUser,
                                 const char* proxyPassword, const char* baseUrl, int product,
                                 const char* appVersion, const char* siteId, const char* status,
                                 int stage, const char* vendor, const char* package,
                                 const char* language, const char* userKey,
                                 const char* requestorPackageVersion, const char* downloadFolder,
                                 char* outPath, int outPathSize, unsigned* httpStatus,
                                 PylonProgressCallback callback, void* userData);

/*
 * Asks which version the service would deliver: the file name of the package
 * URL for "Software" and "SoftwareInstaller", otherwise the package version.
 * outVersion stays empty when nothing newer is offered. 1 or 0.
 */
PYLON_API int GetNextVersionNumber(const char* baseUrl, int product, const char* appVersion,
                                   const char* siteId, const char* status, int stage,
                                   const char* vendor, const char* package, const char* language,
                                   const char* userKey, const char* requestorPackageVersion,
                                   char* outVersion, int outVersionSize, unsigned* httpStatus);

PYLON_API int ProxyGetNextVersionNumber(const char* proxyServer, int proxyPort, int hasCredentials,
                                        const char* reserved, const char* proxyUser,
                                        const char* proxyPassword, const char* baseUrl, int product,
                                        const char* appVersion, const char* siteId,
                                        const char* status, int stage, const char* vendor,
                                        const char* package, const char* language,
                                        const char* userKey, const char* requestorPackageVersion,
                                        char* outVersion, int outVersionSize, unsigned* httpStatus);

/*
 * Why the calling thread's last PylonDownload or PylonProxyDownload failed in
 * its transfers: 0 it did not (it succeeded, was cancelled, or failed on what
 * it received), 1 the proxy refused the credentials, 2 the proxy could not be
 * reached, 3 the service's name did not resolve, 4 the service did not answer
 * or the connection broke, 5 the service answered with an error status, 6 the
 * download could not be written for want of disk space, 7 another transfer
 * error. text, when given, receives the transfer's own error message, cut to
 * fit textSize with its terminating zero.
 */
PYLON_API int PylonLastFailure(char* text, int textSize);

/* Sets the logging hook (NULL: nothing is logged) and returns what it was given. */
PYLON_API PylonLoggingCallback SetPylonLoggingCallback(PylonLoggingCallback callback);

/*
 * Brings the threat definitions up to date in passes through the threat
 * engine libkvte.so (loaded by name). The requestor version comes from the
 * engine, or is -1 when forceFull is non-zero. The final callback state is 3
 * (applied), 4 (nothing newer), or on failure 2, 4 or 7 by the HTTP status.
 */
PYLON_API int ThreatUpdate(const char* baseUrl, int product, const char* appVersion,
                           const char* siteId, const char* status, int stage, const char* vendor,
                           const char* package, const char* language, const char* userKey,
                           const char* downloadFolder, const char* threatDefsFolder,
                           unsigned* httpStatus, unsigned char forceFull,
                           PylonProgressCallback callback, void* userData);

PYLON_API int ThreatUpdateViaProxy(const char* proxyServer, int proxyPort, int hasCredentials,
                                   const char* reserved, const char* proxyUser,
                                   const char* proxyPassword, const char* baseUrl, int product,
                                   const char* appVersion, const char* siteId, const char* status,
                                   int stage, const char* vendor, const char* package,
                                   const char* language, const char* userKey,
                                   const char* downloadFolder, const char* threatDefsFolder,
                                   unsigned* httpStatus, unsigned char forceFull,
                                   PylonProgressCallback callback, void* userData);

/*
 * Downloads one firewall-definitions archive (RAR) and unpacks it into
 * firewallFolder, keeping its relative paths. Note the order of the request
 * parameters: the requestor version comes after the package name.
 */
PYLON_API int FirewallUpdate(const char* proxyServer, int proxyPort, int hasCredentials,
                             const char* reserved, const char* proxyUser, const char* proxyPassword,
                             const char* baseUrl, int product, const char* appVersion,
                             const char* siteId, const char* status, int stage, const char* vendor,
                             const char* package, const char* requestorPackageVersion,
                             const char* language, const char* userKey, const char* downloadFolder,
                             const char* firewallFolder, unsigned* httpStatus,
                             PylonProgressCallback callback, void* userData);

#ifdef __cplusplus
}
#endif

#endif /* OMBRA_PYLON_H */
