/* Loaded with LD_PRELOAD into a process of a tearing test (an application of the issuing edition
 * over the reader library, or tessera-card serve), this library holds that process still at the
 * two moments a test kills it at, and tells the test where it stands:
 *
 *   "command <n> <SW>"  the reader library has answered the process's n-th command: the card
 *                       has carried it out (and saved what it changed); the application has
 *                       not seen the answer yet.
 *   "save <n>"          the n-th save of a card file: the temporary file is written and
 *                       flushed, the rename that makes it the card has not happened.
 *
 * It reports each event as one line on the event descriptor and waits for one byte on the
 * go-ahead descriptor, both named by TESSERA_TEAR_CHANNEL="<event fd>,<go-ahead fd>".  The test
 * either answers (the process runs on) or kills the process where it waits.  Without the
 * setting, or once the test has closed its ends, the process runs on untouched.
 *
 * Nothing of the product or the card is changed: the library stands in front of the reader
 * library's ICC_tsi_api (which the issuing edition links at load time) and of the C library's
 * rename (which every card-file save ends with), and calls the real ones. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tessera/reader_library.h"

typedef int (*rename_fn)(const char* from, const char* to);

static pthread_mutex_t channel_lock = PTHREAD_MUTEX_INITIALIZER;
static int channel_known = 0;
static int event_fd = -1;
static int go_fd = -1;
static unsigned long commands = 0;
static unsigned long saves = 0;

/* A function pointer from dlsym: ISO C has no conversion from an object pointer. */
static void* Lookup(void* library, const char* name) {
    return dlsym(library, name);
}

static ICC_tsi_api_fn RealTransmit(void) {
    void* found = Lookup(RTLD_NEXT, "ICC_tsi_api");
    if (found == NULL) {
        /* The product loaded the reader library with dlopen, outside the search order that
         * RTLD_NEXT follows; it is loaded once the product calls it, so its own definition can be
         * asked for. */
        void* library = dlopen("libtessera.so", RTLD_NOW | RTLD_NOLOAD);
        if (library != NULL) {
            found = Lookup(library, "ICC_tsi_api");
        }
    }
    ICC_tsi_api_fn fn = NULL;
    memcpy(&fn, &found, sizeof fn);
    return fn;
}

static rename_fn RealRename(void) {
    void* found = Lookup(RTLD_NEXT, "rename");
    rename_fn fn = NULL;
    memcpy(&fn, &found, sizeof fn);
    return fn;
}

/* Called with channel_lock held. */
static void Report(const char* line) {
    if (!channel_known) {
        channel_known = 1;
        const char* value = getenv("TESSERA_TEAR_CHANNEL");
        int events = -1;
        int go = -1;
        if (value != NULL && sscanf(value, "%d,%d", &events, &go) == 2) {
            event_fd = events;
            go_fd = go;
        }
    }
    if (event_fd < 0) {
        return;
    }
    size_t done = 0;
    const size_t length = strlen(line);
    while (done < length) {
        const ssize_t n = write(event_fd, line + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            event_fd = go_fd = -1;
            return;
        }
        done += (size_t)n;
    }
    char go = 0;
    ssize_t got = 0;
    do {
        got = read(go_fd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        event_fd = go_fd = -1;
    }
}

static int EndsWith(const char* text, const char* end) {
    const size_t n = strlen(text);
    const size_t m = strlen(end);
    return n >= m && strcmp(text + n - m, end) == 0;
}

int32_t ICC_tsi_api(int32_t handle, uint32_t command_length, const uint8_t* command,
                    uint8_t* response_length, uint8_t* response) {
    static ICC_tsi_api_fn real = NULL;
    if (real == NULL) {
        real = RealTransmit();
    }
    if (real == NULL) {
        if (response_length != NULL) {
            *response_length = 0;
        }
        return 0x6F00;
    }
    const int32_t status = real(handle, command_length, command, response_length, response);
    pthread_mutex_lock(&channel_lock);
    char line[64];
    snprintf(line, sizeof line, "command %lu %04X\n", ++commands, (unsigned)(status & 0xFFFF));
    Report(line);
    pthread_mutex_unlock(&channel_lock);
    return status;
}

int rename(const char* from, const char* to) {
    static rename_fn real = NULL;
    if (real == NULL) {
        real = RealRename();
    }
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    /* A card-file save renames "<card>.tmp.XXXXXX" over "<card>", a name ending in ".card". */
    if (from != NULL && to != NULL && EndsWith(to, ".card") && strstr(from, ".card.tmp.") != NULL) {
        pthread_mutex_lock(&channel_lock);
        char line[64];
        snprintf(line, sizeof line, "save %lu\n", ++saves);
        Report(line);
        pthread_mutex_unlock(&channel_lock);
    }
    return real(from, to);
}
