// Whether the process is ending.  On Windows the clean-up of a library at process end runs after
// every other thread of the process was stopped: a helper thread will never run a job again, so
// nothing may wait for one (pin_module_win32.cpp).  Elsewhere the clean-up runs while the threads
// still do.
#pragma once

namespace tessera::reader {

bool ProcessIsEnding();

}  // namespace tessera::reader
