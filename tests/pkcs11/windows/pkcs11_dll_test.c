/* tessera-pkcs11.dll as a Windows PKCS #11 application loads it: LoadLibraryA from the program's
 * folder, C_GetFunctionList by name, cdecl entry points, structures packed to 1 byte.  On an
 * issued virtual card it reads the token, signs a file and writes the signature and the card's
 * certificate, which tests/pkcs11/windows_dll.sh checks with openssl on Linux.
 *   pkcs11_dll_test <pin> <file to sign> <signature out> <certificate out> */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "cryptoki.h"

/* Prints to standard output and returns exit status 1. LoadLibraryA's failure passes a
   GetLastError code through `rv`. */
static int fail(const char* what, CK_RV rv) {
    printf("FAIL %s: 0x%lx\n", what, (unsigned long)rv);
    return 1;
}

/* Returns 1 only when every byte was written and fclose succeeded. Buffered data can still fail to
   reach the file at fclose. */
static int write_file(const char* path, const void* data, unsigned long length) {
    FILE* out = fopen(path, "wb");
    if (out == NULL) {
        return 0;
    }
    const int ok = fwrite(data, 1, length, out) == length;
    return fclose(out) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        printf("usage: pkcs11_dll_test <pin> <file> <signature out> <certificate out>\n");
        return 2;
    }
    /* A bare file name, so Windows searches the program's own folder first. */
    HMODULE module = LoadLibraryA("tessera-pkcs11.dll");
    if (module == NULL) {
        return fail("LoadLibraryA", GetLastError());
    }
    CK_C_GetFunctionList get = NULL;
    FARPROC address = GetProcAddress(module, "C_GetFunctionList");
    /* Copies the FARPROC's bytes into the function pointer type instead of casting between
       function pointer types. */
    memcpy(&get, &address, sizeof get);
    CK_FUNCTION_LIST* f = NULL;
    if (get == NULL || get(&f) != CKR_OK || f->version.major != 2 || f->version.minor != 40) {
        return fail("C_GetFunctionList", 0);
    }
    /* The direct export and the list's entry are one function. */
    FARPROC direct = GetProcAddress(module, "C_Sign");
    /* Compares the pointer bytes. The export found under the plain name "C_Sign" must be the same
       address as the list's entry, so the export carries no decoration. */
    if (direct == NULL || memcmp(&direct, &f->C_Sign, sizeof direct) != 0) {
        return fail("C_Sign exported undecorated as the list's C_Sign", 0);
    }
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    /* Zeroed mutex callbacks with CKF_OS_LOCKING_OK, so the module uses the operating system's
       locking. */
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = f->C_Initialize(&args);
    if (rv != CKR_OK) {
        return fail("C_Initialize", rv);
    }
    CK_INFO info;
    /* manufacturerID is 32 blank-padded bytes with no NUL, so only its first 8 bytes are compared. */
    if ((rv = f->C_GetInfo(&info)) != CKR_OK || memcmp(info.manufacturerID, "Tessera ", 8) != 0) {
        return fail("C_GetInfo", rv);
    }
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    /* Room for 4 slots is offered, but exactly one slot with a token is expected: slot 1, COM1. */
    if ((rv = f->C_GetSlotList(CK_TRUE, slots, &count)) != CKR_OK || count != 1 || slots[0] != 1) {
        return fail("C_GetSlotList: one token, on COM1", rv);
    }
    CK_TOKEN_INFO token;
    if ((rv = f->C_GetTokenInfo(1, &token)) != CKR_OK) {
        return fail("C_GetTokenInfo", rv);
    }
    /* %.32s bounds the print because the label is 32 blank-padded bytes with no terminator. */
    printf("token: %.32s, PIN %lu..%lu, flags 0x%lx\n", (const char*)token.label,
           (unsigned long)token.ulMinPinLen, (unsigned long)token.ulMaxPinLen,
           (unsigned long)token.flags);
    /* The PIN must be exactly 8 characters, and login must be required. */
    if (memcmp(token.label, "Windows Holder ", 15) != 0 || token.ulMinPinLen != 8 ||
        token.ulMaxPinLen != 8 || (token.flags & CKF_LOGIN_REQUIRED) == 0) {
        return fail("the token's information", 0);
    }
    CK_SESSION_HANDLE session = 0;
    if ((rv = f->C_OpenSession(1, CKF_SERIAL_SESSION, NULL, NULL, &session)) != CKR_OK) {
        return fail("C_OpenSession", rv);
    }
    /* A wrong PIN first must give CKR_PIN_INCORRECT. The card's retry counter therefore has to
       allow at least one failed attempt before the real PIN below. */
    if ((rv = f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "11111111", 8)) !=
        CKR_PIN_INCORRECT) {
        return fail("C_Login with a wrong PIN", rv);
    }
    if ((rv = f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)argv[1], strlen(argv[1]))) != CKR_OK) {
        return fail("C_Login", rv);
    }
    /* One loop finds both objects. `count` is reused from the slot list and reset by each
       C_FindObjects. */
    CK_OBJECT_CLASS classes[2] = {CKO_CERTIFICATE, CKO_PRIVATE_KEY};
    CK_OBJECT_HANDLE objects[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        CK_ATTRIBUTE templ = {CKA_CLASS, &classes[i], sizeof classes[i]};
        if ((rv = f->C_FindObjectsInit(session, &templ, 1)) != CKR_OK ||
            (rv = f->C_FindObjects(session, &objects[i], 1, &count)) != CKR_OK ||
            (rv = f->C_FindObjectsFinal(session)) != CKR_OK || count != 1) {
            return fail("finding the objects", rv);
        }
    }
    static unsigned char certificate[2048];
    /* C_GetAttributeValue overwrites ulValueLen with the certificate's real length. The later
       write uses that length, not 2048. */
    CK_ATTRIBUTE value = {CKA_VALUE, certificate, sizeof certificate};
    if ((rv = f->C_GetAttributeValue(session, objects[0], &value, 1)) != CKR_OK) {
        return fail("the certificate's value", rv);
    }
    /* Only the first 65536 bytes of the file are read and signed. */
    static unsigned char data[65536];
    FILE* in = fopen(argv[2], "rb");
    if (in == NULL) {
        return fail("opening the file to sign", 0);
    }
    const size_t length = fread(data, 1, sizeof data, in);
    fclose(in);
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, NULL, 0};
    unsigned char signature[128];
    /* The first C_Sign has a null buffer: a length query that must report 128 bytes and leave the
       operation open. The second call then produces the signature. */
    CK_ULONG signature_length = 0;
    if ((rv = f->C_SignInit(session, &mechanism, objects[1])) != CKR_OK ||
        (rv = f->C_Sign(session, data, length, NULL, &signature_length)) != CKR_OK ||
        signature_length != 128 ||
        (rv = f->C_Sign(session, data, length, signature, &signature_length)) != CKR_OK) {
        return fail("signing", rv);
    }
    /* The module is finalised before the files are written. FreeLibrary comes only after both
       writes. */
    if ((rv = f->C_Finalize(NULL)) != CKR_OK) {
        return fail("C_Finalize", rv);
    }
    if (!write_file(argv[3], signature, signature_length) ||
        !write_file(argv[4], certificate, value.ulValueLen)) {
        return fail("writing the results", 0);
    }
    FreeLibrary(module);
    printf("ok: signed %u bytes, certificate of %lu bytes\n", (unsigned)length,
           (unsigned long)value.ulValueLen);
    return 0;
}
