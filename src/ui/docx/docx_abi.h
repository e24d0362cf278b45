/* The boundary between the application and the Word writer module. It is plain C so that
 * only integers, pointers and byte strings cross it: no C++ object changes hands and no
 * exception can leave the module. */
#ifndef OLVADIN_UI_DOCX_DOCX_ABI_H
#define OLVADIN_UI_DOCX_DOCX_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a field, its meaning or a signature below changes. */
#define OLVADIN_DOCX_ABI_VERSION 1u

/* The one symbol the module exports, of type OlvadinDocxEntry. */
#define OLVADIN_DOCX_ENTRY_NAME "olvadin_docx_api"

/* One document being built; it lives inside the module and is freed by destroy. */
typedef struct OlvadinDocx OlvadinDocx;

/* The operations of the module. Those returning int give 0 on success and nonzero on
 * failure; the failure's text (UTF-8, for the user) can then be read with last_error until
 * the next operation on the same document. Text arguments are UTF-8 with an explicit size and
 * may contain any bytes; paths are NUL-terminated UTF-8. Paragraph and run ids are handed out
 * by the document and valid for its life. */
typedef struct OlvadinDocxApi {
    /* OLVADIN_DOCX_ABI_VERSION of the module that filled the table. */
    uint32_t abi_version;
    /* A new, empty document with the default styles; null when memory runs out. */
    OlvadinDocx* (*create)(void);
    /* Frees a document; null is ignored. */
    void (*destroy)(OlvadinDocx* doc);
    /* Text of the latest failure on doc, "" when none; owned by doc. */
    const char* (*last_error)(const OlvadinDocx* doc);
    /* Appends a heading paragraph with one run; level 0 is the title, 1 to 9 the headings. */
    int (*add_heading)(OlvadinDocx* doc, const char* text, size_t text_size, int level,
                       size_t* paragraph_id);
    /* Appends an empty paragraph in the default style. */
    int (*add_paragraph)(OlvadinDocx* doc, size_t* paragraph_id);
    /* Appends a run with the text to a paragraph. */
    int (*add_run)(OlvadinDocx* doc, size_t paragraph_id, const char* text, size_t text_size,
                   size_t* run_id);
    /* Switches bold on (nonzero) or explicitly off (0) for one run. */
    int (*set_bold)(OlvadinDocx* doc, size_t run_id, int bold);
    /* Sets one run's font colour. */
    int (*set_color)(OlvadinDocx* doc, size_t run_id, uint8_t red, uint8_t green, uint8_t blue);
    /* Writes the whole document as a .docx package to path, creating or replacing the file. */
    int (*save)(OlvadinDocx* doc, const char* path);
} OlvadinDocxApi;

/* The exported entry: the operation table when the module speaks the requested ABI version,
 * null otherwise. */
typedef const OlvadinDocxApi* (*OlvadinDocxEntry)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif

#endif
