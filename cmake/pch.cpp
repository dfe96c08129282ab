// Translation unit that owns the shared precompiled header.
#include "pch.h"
