#ifndef OMBRA_INCOMPAT_H
#define OMBRA_INCOMPAT_H

/*
 * The exported functions of the incompatible-programs library
 * (IncompatiblePrograms.so), which ships with the product's definitions.
 * Texts are UTF-8; sizes are in bytes.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the library's log lines: level (1 error, 2 trace, 3 verbose),
 * system, context and the formatted message. */
typedef void (*IncompatLoggingCallback)(int level, const char* system, const char* context,
                                        const char* message);

/* "SetIncompatLoggingCallback": the library logs through callback from now on. */
typedef void (*SetIncompatLoggingCallbackFn)(IncompatLoggingCallback callback);

/* "CheckForIncompatibles": checks the machine against the data file.
 * Non-zero when incompatible programs were found; buffer then holds their
 * names separated by ';', NUL-terminated within capacity bytes. */
typedef int (*CheckForIncompatiblesFn)(const char* dataFile, char* buffer, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* OMBRA_INCOMPAT_H */
