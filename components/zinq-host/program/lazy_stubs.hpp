#pragma once
// The x86-64 pieces the programs' lazily loaded libraries are called through (zinq-host's QUIC
// libraries, the client's libcurl and libarchive): a stub per function, which jumps through its
// slot once the library is loaded and calls the trampoline first while the slot is empty; the
// trampoline saves the argument registers (rdi, rsi, rdx, rcx, r8, r9, rax for the vector count of
// a variadic call, xmm0-7), calls the loader that fills every slot, and restores them. Entered by a
// call from a stub, the stack is 16-byte aligned; 7 pushes and 136 bytes keep it aligned for the
// loader's call.

#define ZINQ_LAZY_TRAMPOLINE(trampoline, loader) \
  asm("  .text\n"                                \
      "  .p2align 4\n"                           \
      "  .type " #trampoline ", @function\n"     \
      #trampoline ":\n"                          \
      "  push %rdi\n"                            \
      "  push %rsi\n"                            \
      "  push %rdx\n"                            \
      "  push %rcx\n"                            \
      "  push %r8\n"                             \
      "  push %r9\n"                             \
      "  push %rax\n"                            \
      "  sub $136, %rsp\n"                       \
      "  movdqu %xmm0, 0(%rsp)\n"                \
      "  movdqu %xmm1, 16(%rsp)\n"               \
      "  movdqu %xmm2, 32(%rsp)\n"               \
      "  movdqu %xmm3, 48(%rsp)\n"               \
      "  movdqu %xmm4, 64(%rsp)\n"               \
      "  movdqu %xmm5, 80(%rsp)\n"               \
      "  movdqu %xmm6, 96(%rsp)\n"               \
      "  movdqu %xmm7, 112(%rsp)\n"              \
      "  call " #loader "\n"                     \
      "  movdqu 0(%rsp), %xmm0\n"                \
      "  movdqu 16(%rsp), %xmm1\n"               \
      "  movdqu 32(%rsp), %xmm2\n"               \
      "  movdqu 48(%rsp), %xmm3\n"               \
      "  movdqu 64(%rsp), %xmm4\n"               \
      "  movdqu 80(%rsp), %xmm5\n"               \
      "  movdqu 96(%rsp), %xmm6\n"               \
      "  movdqu 112(%rsp), %xmm7\n"              \
      "  add $136, %rsp\n"                       \
      "  pop %rax\n"                             \
      "  pop %r9\n"                              \
      "  pop %r8\n"                              \
      "  pop %rcx\n"                             \
      "  pop %rdx\n"                             \
      "  pop %rsi\n"                             \
      "  pop %rdi\n"                             \
      "  ret\n"                                  \
      "  .size " #trampoline ", .-" #trampoline "\n")

// The stub of `name`, its slot `slot_prefix` followed by the name.
#define ZINQ_LAZY_STUB(name, slot_prefix, trampoline)           \
  asm("  .text\n"                                               \
      "  .p2align 4\n"                                          \
      "  .globl " #name "\n"                                    \
      "  .type " #name ", @function\n" #name ":\n"              \
      "  cmpq $0, " #slot_prefix #name "(%rip)\n"               \
      "  jne 1f\n"                                              \
      "  call " #trampoline "\n"                                \
      "1:\n"                                                    \
      "  jmp *" #slot_prefix #name "(%rip)\n"                   \
      "  .size " #name ", .-" #name "\n")

// Everything a library loaded at first use needs, for the functions of `functions`, a list
// macro called as functions(X, tag) that gives X(tag, name) for each function name: a slot per
// function (zinq_lazy_<tag>_slot_<name>), the loader zinq_lazy_<tag>_load that opens `file` and
// fills every slot once, the trampoline, and the stubs. A library or function that is missing
// ends the program with a message naming `what`. The user includes <dlfcn.h>, <cstdio>,
// <cstdlib> and <mutex>.
#define ZINQ_LAZY_SLOT_DEFINE(tag, name) \
  __attribute__((visibility("hidden"))) void* zinq_lazy_##tag##_slot_##name = nullptr;
#define ZINQ_LAZY_SLOT_FILL(tag, name)                                                    \
  zinq_lazy_##tag##_slot_##name = ::dlsym(zinq_lazy_library, #name);                      \
  if (zinq_lazy_##tag##_slot_##name == nullptr) {                                         \
    std::fprintf(stderr, "fatal: %s loaded at first use has no function %s\n", zinq_lazy_what, #name); \
    std::abort();                                                                         \
  }
#define ZINQ_LAZY_STUB_OF(tag, name) \
  ZINQ_LAZY_STUB(name, zinq_lazy_##tag##_slot_, zinq_lazy_##tag##_trampoline);

#define ZINQ_LAZY_LIBRARY(tag, functions, file, what)                                              \
  extern "C" {                                                                                     \
  functions(ZINQ_LAZY_SLOT_DEFINE, tag)                                                            \
  __attribute__((visibility("hidden"), used)) void zinq_lazy_##tag##_load();                       \
  }                                                                                                \
  extern "C" void zinq_lazy_##tag##_load() {                                                       \
    static std::once_flag once;                                                                    \
    std::call_once(once, [] {                                                                      \
      const char* const zinq_lazy_what = what;                                                     \
      void* zinq_lazy_library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);                             \
      if (zinq_lazy_library == nullptr) {                                                          \
        const char* why = ::dlerror();                                                             \
        std::fprintf(stderr, "fatal: cannot load the library %s: %s\n", file, why != nullptr ? why : ""); \
        std::abort();                                                                              \
      }                                                                                            \
      functions(ZINQ_LAZY_SLOT_FILL, tag)                                                          \
    });                                                                                            \
  }                                                                                                \
  ZINQ_LAZY_TRAMPOLINE(zinq_lazy_##tag##_trampoline, zinq_lazy_##tag##_load);                      \
  functions(ZINQ_LAZY_STUB_OF, tag)
