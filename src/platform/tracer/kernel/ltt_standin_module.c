/* ltt-tracer-standin.ko: brings up the markers' read side, the debugfs
 * files and the kernel hooks, and takes them down again with every trace. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/srcu.h>
#include <linux/vmalloc.h>

#include "ltt_standin.h"

static int __init ltt_standin_init(void) {
  int result;

  ltt_log = vmalloc(sizeof(struct ltt_firing) * LTT_FIRING_LOG_SIZE);
  if (ltt_log == NULL) return -ENOMEM;
  result = init_srcu_struct(&ltt_marker_srcu);
  if (result != 0) goto free_log;
  result = ltt_control_init();
  if (result != 0) goto free_srcu;
  result = ltt_hooks_init();
  if (result != 0) goto free_control;
  return 0;

free_control:
  ltt_control_exit();
free_srcu:
  cleanup_srcu_struct(&ltt_marker_srcu);
free_log:
  vfree(ltt_log);
  return result;
}

static void __exit ltt_standin_exit(void) {
  ltt_hooks_exit();
  ltt_control_exit();
  ltt_traces_destroy_all();
  synchronize_srcu(&ltt_marker_srcu);
  cleanup_srcu_struct(&ltt_marker_srcu);
  vfree(ltt_log);
}

module_init(ltt_standin_init);
module_exit(ltt_standin_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Kernel tracer stand-in: markers, traces and a recording transport");
