# Hardening flags, as Debian builds its packages (dpkg-buildflags): fortified libc calls
# (in optimized builds, where they work), stack protector, read-only relocations and
# binding at load time. Not in the sanitizer and fuzzing builds, whose run-times do the
# checking themselves.
option(PRT_HARDENING "Build with fortify, stack protector, relro and bind-now" ON)
if(PRT_HARDENING AND NOT PRT_SANITIZE AND NOT PRT_TSAN AND NOT PRT_FUZZ)
  add_compile_options(-fstack-protector-strong
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
