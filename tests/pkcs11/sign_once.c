/* One signature through the PKCS #11 module, as a program that signs once does it:
 * C_Initialize, a session on slot 1, C_Login, the private key, C_Sign, C_Finalize.
 * For docs/performance.md (hyperfine against tessera-tool sign).
 *   sign_once <module> <pin> <file to sign> <signature file> */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoki.h"

static int fail(const char* what, CK_RV rv) {
    fprintf(stderr, "sign_once: %s: 0x%lx\n", what, (unsigned long)rv);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: sign_once <module> <pin> <file> <signature file>\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "sign_once: %s\n", dlerror());
        return 1;
    }
    /* POSIX lets a dlsym result be a function's address; ISO C has no cast for it. */
    void* symbol = dlsym(library, "C_GetFunctionList");
    CK_C_GetFunctionList get = NULL;
    memcpy(&get, &symbol, sizeof get);
    CK_FUNCTION_LIST* f = NULL;
    if (get == NULL || get(&f) != CKR_OK) {
        return fail("C_GetFunctionList", CKR_GENERAL_ERROR);
    }
    static unsigned char data[1 << 20];
    FILE* in = fopen(argv[3], "rb");
    if (in == NULL) {
        return fail("open the file", CKR_GENERAL_ERROR);
    }
    const size_t length = fread(data, 1, sizeof data, in);
    fclose(in);

    CK_RV rv = f->C_Initialize(NULL);
    if (rv != CKR_OK) {
        return fail("C_Initialize", rv);
    }
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE templ = {CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, NULL, 0};
    unsigned char signature[256];
    CK_ULONG signature_length = sizeof signature;
    if ((rv = f->C_OpenSession(1, CKF_SERIAL_SESSION, NULL, NULL, &session)) != CKR_OK) {
        return fail("C_OpenSession", rv);
    }
    if ((rv = f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)argv[2], strlen(argv[2]))) != CKR_OK) {
        return fail("C_Login", rv);
    }
    if ((rv = f->C_FindObjectsInit(session, &templ, 1)) != CKR_OK ||
        (rv = f->C_FindObjects(session, &key, 1, &count)) != CKR_OK ||
        (rv = f->C_FindObjectsFinal(session)) != CKR_OK || count != 1) {
        return fail("finding the private key", rv);
    }
    if ((rv = f->C_SignInit(session, &mechanism, key)) != CKR_OK ||
        (rv = f->C_Sign(session, data, length, signature, &signature_length)) != CKR_OK) {
        return fail("signing", rv);
    }
    if ((rv = f->C_Finalize(NULL)) != CKR_OK) {
        return fail("C_Finalize", rv);
    }
    FILE* out = fopen(argv[4], "wb");
    if (out == NULL || fwrite(signature, 1, signature_length, out) != signature_length) {
        return fail("writing the signature", CKR_GENERAL_ERROR);
    }
    fclose(out);
    return 0;
}
