/* A facility loader module: exports the facility's id variable (its low
 * byte is the id that events of the facility carry) and shows it as the
 * read-only parameter "id". The bits above the low byte are set, as a
 * tracer that keeps flags there would, so that a probe that writes more
 * than the low byte is caught. */
#ifndef KDL_PLATFORM_TRACER_KERNEL_LTT_FACILITY_LOADER_H_
#define KDL_PLATFORM_TRACER_KERNEL_LTT_FACILITY_LOADER_H_

#include <linux/module.h>
#include <linux/moduleparam.h>

#define LTT_FACILITY_LOADER(variable, number, description) \
  unsigned int variable = 0x5A5A0000u | (number);          \
  EXPORT_SYMBOL_GPL(variable);                             \
  module_param_named(id, variable, uint, 0444);            \
  MODULE_PARM_DESC(id, "the facility's id variable");      \
  MODULE_LICENSE("GPL");                                   \
  MODULE_DESCRIPTION(description)

#endif /* KDL_PLATFORM_TRACER_KERNEL_LTT_FACILITY_LOADER_H_ */
