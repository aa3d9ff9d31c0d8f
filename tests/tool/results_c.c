/* Tessera_Results.h compiled as C, with the project's warnings: the lookups applications in C
 * get. */
#include "Tessera_Results.h"

const char* ResultFindFromC(int32_t family, int32_t code) {
    return Tessera_ResultFind(family, code);
}

const char* ResultTextFromC(int32_t family, int32_t code) {
    return Tessera_ResultText(family, code);
}

const char* FamilyNameFromC(int32_t family) {
    return Tessera_ResultFamilyName(family);
}
