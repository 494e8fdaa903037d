/* ltt-facility-loader-network: the network facility's id variable. */
#include "../ltt_tracer.h"
#include "ltt_facility_loader.h"

LTT_FACILITY_LOADER(ltt_facility_network_51F19296, 6, "Tracer facility network");
