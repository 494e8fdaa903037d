/* ltt-facility-loader-ipc: the ipc facility's id variable. */
#include "../ltt_tracer.h"
#include "ltt_facility_loader.h"

LTT_FACILITY_LOADER(ltt_facility_ipc_14120A9A, 4, "Tracer facility ipc");
