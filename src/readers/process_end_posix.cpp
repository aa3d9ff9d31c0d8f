// At exit on POSIX systems the helper threads still run: waiting for them is sound.
#include "process_end.h"

namespace tessera::reader {

bool ProcessIsEnding() {
    return false;
}

}  // namespace tessera::reader
