/* Loads each edition of Tessera_Dozadu1 and opens, resets, identifies and closes a reader.
 * Usage: tessera-session-demo <build-dir>
 * The reader library is whatever "tessera" / "OrrinUsbToken" the library search path finds;
 * when it is the scripted test reader, the demo scripts a card into it first. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "Tessera_Dozadu1.h"
#include "scripted_reader.h"

typedef int32_t (*InitEnvFn)(uint32_t, int32_t*);
typedef int32_t (*ClearEnvFn)(int32_t*);
typedef int32_t (*ResetFn)(int32_t);
typedef int32_t (*IdentifyFn)(uint32_t);

static void ScriptCard(const char* library) {
    void* reader = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (reader == NULL) return;
    void (*queue)(uint32_t, const uint8_t*, uint32_t) = NULL;
    void* address = dlsym(reader, "Scripted_QueueReset");
    memcpy(&queue, &address, sizeof queue);
    if (queue == NULL) return;
    /* A reader card (kind byte E5) with card block 01..08, answered three times. */
    static const uint8_t reset_data[] = {0x3B, 0xE5, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 3; ++i) queue(0x9000, reset_data, sizeof reset_data);
    /* Deliberately keep the reader library loaded: the product binds this same instance. */
}

static const char* Meaning(int32_t result) {
    switch (result) {
        case 0: return "success";
        case 1: return "card reset answered 6200";
        case 2: return "the reader would not open";
        case 5: return "reader or card reset failed";
        case 9: return "no reader handle";
        case 10: return "a card of another kind";
        case 40: return "the reader would not close";
        case 100: return "a reader card";
        case 200: return "a USB token";
        case 740: return "no reader library could be bound";
        default: return "see the result code table";
    }
}

static int RunEdition(const char* build, const char* edition) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s/libTessera_Dozadu1.so", build, edition);
    ScriptCard("libtessera.so");
    ScriptCard("libOrrinUsbToken.so");
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        printf("%s edition: cannot load %s: %s\n", edition, path, dlerror());
        return 1;
    }
    InitEnvFn init = NULL;
    ClearEnvFn clear = NULL;
    ResetFn reset = NULL;
    IdentifyFn identify = NULL;
    void* a;
    a = dlsym(lib, "Tessera_InitEnv1"); memcpy(&init, &a, sizeof a);
    a = dlsym(lib, "Tessera_ClearEnv1"); memcpy(&clear, &a, sizeof a);
    a = dlsym(lib, "Tessera_Reset1"); memcpy(&reset, &a, sizeof a);
    a = dlsym(lib, "Tessera_IdentifyCard1"); memcpy(&identify, &a, sizeof a);
    printf("%s edition: loaded %s\n", edition, path);
    int32_t handle = 0;
    int32_t r = init(1, &handle);
    printf("  open COM1 and reset the card   -> %d (%s), handle %d\n", r, Meaning(r), handle);
    if (r != 0) return 1;
    r = reset(handle);
    printf("  reset the card, keep its block -> %d (%s)\n", r, Meaning(r));
    int32_t closed = clear(&handle);
    printf("  close the reader               -> %d (%s)\n", closed, Meaning(closed));
    int32_t kind = identify(1);
    printf("  identify the card on COM1      -> %d (%s)\n", kind, Meaning(kind));
    return (r == 0 && closed == 0 && (kind == 10 || kind == 100 || kind == 200)) ? 0 : 1;
}

int main(int argc, char** argv) {
    const char* build = argc > 1 ? argv[1] : "build";
    int failed = RunEdition(build, "issuing");
    failed |= RunEdition(build, "token");
    return failed;
}
