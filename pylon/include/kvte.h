#ifndef OMBRA_KVTE_H
#define OMBRA_KVTE_H

/*
 * The two functions of the product's threat engine (libkvte.so) that the
 * definitions update calls. Texts are UTF-8.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Filled by the engine for each report while it applies definitions. */
typedef struct DefinitionUpdateProgress {
    int completed;            /* updates applied so far */
    int total;                /* updates to apply */
    int reload;               /* reload flag; the receiver may change it */
    void* context;            /* the context given to KVCSApplyDefinitionUpdateW */
    int errorKind;            /* 0 progress; 1 corrupt definitions; 2 copy failed; other */
    const char* errorMessage; /* the engine's text for an error report, may be NULL */
} DefinitionUpdateProgress;

/* Non-zero to go on, 0 to stop. */
typedef int (*DefinitionUpdateProgressFn)(DefinitionUpdateProgress* progress);

/* Writes the current definitions version as a decimal number into buffer
 * (at most size bytes plus the NUL). Non-zero on success. */
typedef int (*KVCSGetDefVersionWFn)(char* buffer, int size);

/* Applies the files of fileList (full paths joined by '|') in order. Non-zero
 * when they were applied. */
typedef int (*KVCSApplyDefinitionUpdateWFn)(const char* fileList,
                                            DefinitionUpdateProgressFn progress, void* context);

#ifdef __cplusplus
}
#endif

#endif /* OMBRA_KVTE_H */
