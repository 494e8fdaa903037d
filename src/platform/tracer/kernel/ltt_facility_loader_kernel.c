/* ltt-facility-loader-kernel: the kernel facility's id variable. */
#include "../ltt_tracer.h"
#include "ltt_facility_loader.h"

LTT_FACILITY_LOADER(ltt_facility_kernel_25D21CBD, 1, "Tracer facility kernel");
