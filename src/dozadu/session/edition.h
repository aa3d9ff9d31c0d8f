// Edition switches.  Exactly one of TESSERA_EDITION_ISSUING and TESSERA_EDITION_TOKEN is defined
// by the build for each copy of the library; code tests the constants below rather than the
// macros wherever both branches compile in both editions.
#pragma once

#if defined(TESSERA_EDITION_ISSUING) == defined(TESSERA_EDITION_TOKEN)
#error "define exactly one of TESSERA_EDITION_ISSUING and TESSERA_EDITION_TOKEN"
#endif

namespace tessera {

#if defined(TESSERA_EDITION_TOKEN)
inline constexpr bool kTokenEdition = true;
#else
inline constexpr bool kTokenEdition = false;
#endif
inline constexpr bool kIssuingEdition = !kTokenEdition;

}  // namespace tessera
