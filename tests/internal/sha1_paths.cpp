/*
 * Lets tests see and force which SHA-1 compression function a context uses: Sha1Init picks one,
 * Sha1ChosenPath reports that pick, and Sha1InitOnPath overrides it so that Sha1OnPath hashes data
 * on a chosen path.
 */
#include "sha1_paths.h"

namespace tessera::testing {

bool Sha1ShaNiAvailable() {
    return sha1_detail::ShaNiDetected();
}

Sha1Path Sha1ChosenPath() {
    Sha1Context context;
    Sha1Init(&context);
    return context.compress == sha1_detail::CompressPortable ? Sha1Path::kPortable
                                                             : Sha1Path::kShaNi;
}

void Sha1InitOnPath(Sha1Context* context, Sha1Path path) {
    Sha1Init(context);
    context->compress = sha1_detail::CompressPortable;
#if defined(TESSERA_SHA1_X86)
    // A request for SHA-NI keeps the portable function when the CPU lacks SHA-NI or the build
    // lacks TESSERA_SHA1_X86.
    if (path == Sha1Path::kShaNi && sha1_detail::ShaNiDetected()) {
        context->compress = sha1_detail::CompressShaNi;
    }
#else
    (void)path;
#endif
}

void Sha1OnPath(Sha1Path path, const std::uint8_t* data, std::uint32_t length,
                std::uint8_t digest[20]) {
    Sha1Context context;
    Sha1InitOnPath(&context, path);
    Sha1Update(&context, data, length);
    Sha1Final(&context, digest);
}

}  // namespace tessera::testing
