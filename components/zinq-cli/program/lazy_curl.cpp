// libcurl, which only the HTTP bootstrap and the HTTP commands use, is loaded at the program's
// first call into it instead of at its start: with the libraries under it (Kerberos, LDAP, SSH,
// RTMP, ...) it was half of what starting `zinq` cost, for every command that never speaks HTTP.
//
// Each libcurl function the program calls gets a stand-in of its name here, which the linker uses
// instead of the library's (the program links with --as-needed, so libcurl is then left out of
// its needs). A stub jumps through its slot; an empty slot first loads the library and fills every
// slot, keeping the argument registers as they were, so the stubs work for any signature, the
// variadic setopt and getinfo included. x86-64 only: other builds link the library as usual.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifndef ZINQ_LAZY_CURL
#error "the build names libcurl's file (ZINQ_LAZY_CURL)"
#endif

#define ZINQ_LAZY_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)              \
  X(curl_easy_getinfo)              \
  X(curl_easy_init)                 \
  X(curl_easy_perform)              \
  X(curl_easy_setopt)               \
  X(curl_easy_strerror)             \
  X(curl_global_init)               \
  X(curl_slist_append)              \
  X(curl_slist_free_all)            \
  X(curl_version_info)

extern "C" {

#define ZINQ_SLOT(name) __attribute__((visibility("hidden"))) void* zinq_lazy_curl_slot_##name = nullptr;
ZINQ_LAZY_CURL_FUNCTIONS(ZINQ_SLOT)
#undef ZINQ_SLOT

__attribute__((visibility("hidden"), used)) void zinq_lazy_curl_load();

}  // extern "C"

extern "C" void zinq_lazy_curl_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen(ZINQ_LAZY_CURL, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "fatal: cannot load the library %s: %s\n", ZINQ_LAZY_CURL, why != nullptr ? why : "");
      std::abort();
    }
#define ZINQ_FILL(name)                                                                        \
  zinq_lazy_curl_slot_##name = ::dlsym(library, #name);                                        \
  if (zinq_lazy_curl_slot_##name == nullptr) {                                                 \
    std::fprintf(stderr, "fatal: libcurl loaded at first use has no function %s\n", #name);   \
    std::abort();                                                                              \
  }
    ZINQ_LAZY_CURL_FUNCTIONS(ZINQ_FILL)
#undef ZINQ_FILL
  });
}

// Saves the argument registers (rdi, rsi, rdx, rcx, r8, r9, rax for the vector count of a
// variadic call, xmm0-7), loads, restores. Entered by a call from a stub: the stack is 16-byte
// aligned on entry, 7 pushes and 136 bytes keep it aligned for the call.
asm(R"(
  .text
  .p2align 4
  .type zinq_lazy_curl_trampoline, @function
zinq_lazy_curl_trampoline:
  push %rdi
  push %rsi
  push %rdx
  push %rcx
  push %r8
  push %r9
  push %rax
  sub $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  call zinq_lazy_curl_load
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  add $136, %rsp
  pop %rax
  pop %r9
  pop %r8
  pop %rcx
  pop %rdx
  pop %rsi
  pop %rdi
  ret
  .size zinq_lazy_curl_trampoline, .-zinq_lazy_curl_trampoline
)");

#define ZINQ_STUB(name)                                 \
  asm("  .text\n"                                       \
      "  .p2align 4\n"                                  \
      "  .globl " #name "\n"                            \
      "  .type " #name ", @function\n" #name ":\n"      \
      "  cmpq $0, zinq_lazy_curl_slot_" #name "(%rip)\n" \
      "  jne 1f\n"                                      \
      "  call zinq_lazy_curl_trampoline\n"              \
      "1:\n"                                            \
      "  jmp *zinq_lazy_curl_slot_" #name "(%rip)\n"    \
      "  .size " #name ", .-" #name "\n");
ZINQ_LAZY_CURL_FUNCTIONS(ZINQ_STUB)
#undef ZINQ_STUB
