/* ltt-facility-loader-network_ip_interface: the network_ip_interface facility's id variable. */
#include "../ltt_tracer.h"
#include "ltt_facility_loader.h"

LTT_FACILITY_LOADER(ltt_facility_network_ip_interface_7A3120EF, 7,
                    "Tracer facility network_ip_interface");
