/* The stand-in's debugfs files, under ltt-standin/:
 *
 * control (write, one command per write):
 *   create NAME PAD   a trace, inactive, whose reservations put PAD bytes
 *                     between header and payload
 *   start NAME | stop NAME | destroy NAME
 *   arm | disarm      the kernel hooks (see ltt_kernel_hooks.c)
 *   clear             empties the firing log and every trace's channels
 *   fire MARKER [A [B]]  fires a marker with plain values (pointer objects
 *                     null, a register set absent)
 *   format MARKER TEXT | absent MARKER | restore
 *                     a kernel whose marker has another format or is
 *                     missing, or the built-in markers again
 * markers (read): "NAME<TAB>FORMAT<TAB>connected|free|absent" per marker
 * firings (read): "overflow N", then per firing
 *   "F seq marker arg0 arg1 fact0 fact1 fact2 label done nesting_restored
 *   preempt_restored" (values in hex, the label "-" when empty)
 * records (read): see ltt_traces_show(). */
#include <linux/debugfs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ltt_standin.h"

static struct dentry* directory;

#define COMMAND_MAX 128

static int parse_u64(const char* text, u64* value) {
  if (text == NULL) {
    *value = 0;
    return 0;
  }
  return kstrtou64(text, 0, value);
}

static int run_fire(char* rest) {
  char* name = strsep(&rest, " ");
  char* first = strsep(&rest, " ");
  char* second = strsep(&rest, " ");
  int marker = ltt_marker_find(name != NULL ? name : "");
  u64 a, b;

  if (marker < 0 || parse_u64(first, &a) != 0 || parse_u64(second, &b) != 0) return -EINVAL;
  return ltt_fire_plain(marker, a, b);
}

static int run_command(char* line) {
  char* rest = strim(line);
  char* verb = strsep(&rest, " ");
  u64 pad;

  if (strcmp(verb, "create") == 0) {
    char* name = strsep(&rest, " ");
    if (name == NULL || parse_u64(rest, &pad) != 0) return -EINVAL;
    return ltt_trace_create(name, pad);
  }
  if (strcmp(verb, "start") == 0 && rest != NULL) return ltt_trace_start(rest, true);
  if (strcmp(verb, "stop") == 0 && rest != NULL) return ltt_trace_start(rest, false);
  if (strcmp(verb, "destroy") == 0 && rest != NULL) return ltt_trace_destroy(rest);
  if (strcmp(verb, "arm") == 0 || strcmp(verb, "disarm") == 0) {
    ltt_hooks_arm(verb[0] == 'a');
    return 0;
  }
  if (strcmp(verb, "clear") == 0) {
    ltt_log_clear();
    ltt_traces_clear();
    return 0;
  }
  if (strcmp(verb, "fire") == 0 && rest != NULL) return run_fire(rest);
  if (strcmp(verb, "format") == 0 && rest != NULL) {
    char* name = strsep(&rest, " ");
    return ltt_marker_set_format(ltt_marker_find(name), rest != NULL ? rest : "");
  }
  if (strcmp(verb, "absent") == 0 && rest != NULL)
    return ltt_marker_set_absent(ltt_marker_find(rest));
  if (strcmp(verb, "restore") == 0) {
    ltt_markers_restore();
    return 0;
  }
  return -EINVAL;
}

static ssize_t control_write(struct file* file, const char __user* data, size_t length,
                             loff_t* position) {
  char line[COMMAND_MAX];
  int result;

  if (length >= COMMAND_MAX) return -EINVAL;
  if (copy_from_user(line, data, length)) return -EFAULT;
  line[length] = '\0';
  result = run_command(line);
  return result < 0 ? result : (ssize_t)length;
}

static const struct file_operations control_fops = {
    .owner = THIS_MODULE,
    .write = control_write,
};

static int markers_show(struct seq_file* m, void* unused) {
  int i;
  ltt_markers_lock();
  for (i = 0; i < LTT_MARKER_COUNT; i++) {
    const struct ltt_marker* marker = &ltt_markers[i];
    seq_printf(m, "%s\t%s\t%s\n", marker->name, marker->format,
               !marker->present        ? "absent"
               : marker->probe != NULL ? "connected"
                                       : "free");
  }
  ltt_markers_unlock();
  return 0;
}
DEFINE_SHOW_ATTRIBUTE(markers);

static int firings_show(struct seq_file* m, void* unused) {
  unsigned long flags;
  u32 i, count, overflow;

  spin_lock_irqsave(&ltt_log_lock, flags);
  count = ltt_log_count;
  overflow = ltt_log_overflow;
  spin_unlock_irqrestore(&ltt_log_lock, flags);
  seq_printf(m, "overflow %u\n", overflow);
  /* Entries below the count are written once and left alone. */
  for (i = 0; i < count; i++) {
    const struct ltt_firing* f = &ltt_log[i];
    char label[IFNAMSIZ + 1];
    memcpy(label, f->facts.label, IFNAMSIZ);
    label[IFNAMSIZ] = '\0';
    seq_printf(m, "F %u %s %llx %llx %llx %llx %llx %s %d %d %d\n", f->seq,
               ltt_markers[f->marker].name, f->facts.arg[0], f->facts.arg[1], f->facts.fact[0],
               f->facts.fact[1], f->facts.fact[2], label[0] != '\0' ? label : "-", f->done,
               f->nesting_restored, f->preempt_restored);
  }
  return 0;
}
DEFINE_SHOW_ATTRIBUTE(firings);

static int records_show(struct seq_file* m, void* unused) {
  ltt_traces_show(m);
  return 0;
}
DEFINE_SHOW_ATTRIBUTE(records);

int ltt_control_init(void) {
  directory = debugfs_create_dir("ltt-standin", NULL);
  if (IS_ERR(directory)) return PTR_ERR(directory);
  debugfs_create_file("control", 0200, directory, NULL, &control_fops);
  debugfs_create_file("markers", 0444, directory, NULL, &markers_fops);
  debugfs_create_file("firings", 0444, directory, NULL, &firings_fops);
  debugfs_create_file("records", 0444, directory, NULL, &records_fops);
  return 0;
}

void ltt_control_exit(void) { debugfs_remove_recursive(directory); }
