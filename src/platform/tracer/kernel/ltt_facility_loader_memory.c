/* ltt-facility-loader-memory: the memory facility's id variable. */
#include "../ltt_tracer.h"
#include "ltt_facility_loader.h"

LTT_FACILITY_LOADER(ltt_facility_memory_7F007B54, 3, "Tracer facility memory");
