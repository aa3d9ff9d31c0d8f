// Included by every file that defines an export: the public declarations, marked visible.
#pragma once

#include "tessera/callconv.h"

#define TESSERA_API TESSERA_EXPORT
#include "Tessera_Dozadu1.h"

#include "session/edition.h"
