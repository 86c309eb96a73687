/* KVR8260: prints a whole document on printer 1 from a print stream of text, control bytes
 * and escape sequences.
 *
 *     KVR8260Init();
 *     void* doc = KVR8260StartDoc(u"Passbook 0421");   // null: not started (error shown)
 *     KVR8260Print(doc, block, length);                 // -1: accepted; 0: the document failed
 *     KVR8260EndDoc(doc);                               // always ends and closes
 *
 * Nothing thrown inside the library leaves it. Questions to the user (printer events, the
 * paper wait, errors) go through a prompt handler the application may install; without one,
 * through the program named in KVR8260_PROMPT, the controlling terminal, or standard error
 * and the syslog.
 */
#ifndef KVR8260_H
#define KVR8260_H

#include <stdint.h>

#if defined(KVR8260_BUILD)
#define KVR8260_API __attribute__((visibility("default")))
#else
#define KVR8260_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

KVR8260_API void KVR8260Init(void);
/* name: zero-terminated UTF-16. Returns the document context, or null. */
KVR8260_API void* KVR8260StartDoc(const uint16_t* name);
/* Returns -1 when the block was accepted, 0 when the document failed. */
KVR8260_API int32_t KVR8260Print(void* doc, const uint8_t* block, int32_t length);
KVR8260_API void KVR8260EndDoc(void* doc);

/* Buttons and answers of a prompt. */
#define KVR8260_BUTTONS_OK 0
#define KVR8260_BUTTONS_OK_CANCEL 1
#define KVR8260_BUTTONS_YES_NO 4
#define KVR8260_ANSWER_OK 1
#define KVR8260_ANSWER_CANCEL 2
#define KVR8260_ANSWER_YES 6
#define KVR8260_ANSWER_NO 7
#define KVR8260_ICON_ERROR 0x10
#define KVR8260_ICON_EXCLAMATION 0x30

/* Answers one prompt: caption and text in UTF-8, the buttons and icon above; returns one of
 * the answers. */
typedef int (*KVR8260PromptHandler)(const char* caption, const char* text, int buttons,
                                    int icon, void* user);
/* Installs the process's prompt handler (null removes it). */
KVR8260_API void KVR8260SetPromptHandler(KVR8260PromptHandler handler, void* user);

#ifdef __cplusplus
}

/* In C++ a name written u"Passbook 0421" (or a std::u16string's c_str()) is char16_t, which
 * does not convert to uint16_t by itself: this overload takes it as it is. It is chosen
 * for char16_t only, so that a null pointer still goes to the function above. */
namespace kvr8260_detail {
template <typename C>
struct Utf16Name;
template <>
struct Utf16Name<char16_t> {
    typedef void* Result;
};
}  // namespace kvr8260_detail
template <typename C>
inline typename kvr8260_detail::Utf16Name<C>::Result KVR8260StartDoc(const C* name) {
    return KVR8260StartDoc(reinterpret_cast<const uint16_t*>(name));
}
#endif

#endif /* KVR8260_H */
