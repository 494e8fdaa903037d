/* The facility id variables that the kernel's facility loader modules
 * export, with the ids the stand-in's tracer gives its kernel facilities
 * (all below KERNEL_TRACER_FIRST_USER_FACILITY, where user facilities start).
 * Tests may overwrite them, for example to put bits above the low byte. */
#include "ltt_tracer.h"

unsigned int ltt_facility_kernel_25D21CBD = 1;
unsigned int ltt_facility_kernel_arch_93C7DAA1 = 2;
unsigned int ltt_facility_memory_7F007B54 = 3;
unsigned int ltt_facility_ipc_14120A9A = 4;
unsigned int ltt_facility_socket_5E76ED18 = 5;
unsigned int ltt_facility_network_51F19296 = 6;
unsigned int ltt_facility_network_ip_interface_7A3120EF = 7;
