/* ltt-facility-loader-kernel_arch_arm: the kernel_arch_arm facility's id variable. */
#include "../ltt_tracer.h"
#include "ltt_facility_loader.h"

LTT_FACILITY_LOADER(ltt_facility_kernel_arch_93C7DAA1, 2, "Tracer facility kernel_arch_arm");
