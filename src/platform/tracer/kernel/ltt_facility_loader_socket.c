/* ltt-facility-loader-socket: the socket facility's id variable. */
#include "../ltt_tracer.h"
#include "ltt_facility_loader.h"

LTT_FACILITY_LOADER(ltt_facility_socket_5E76ED18, 5, "Tracer facility socket");
