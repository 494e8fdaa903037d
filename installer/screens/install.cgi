#!/bin/sh
# The installation itself: the first visit starts install-job.sh in the
# background through the engine (daemon-client --start) and remembers its
# engine id in the variable install:job; every visit shows the job's status
# (daemon-client --status) and the progress the job reports in the
# variables install:progress and install:stage. The page reloads itself
# while the job runs, without a form; Next is offered once the job has ended.
. ./common.sh
read_post

job=$(var install:job)
# A job id loaded from saved answers belongs to another engine's run: this
# engine does not know it, and starts the job afresh.
if [ -n "$job" ] && daemon-client --status "$job" | grep -q '^Err:'; then
  job=
fi
# An answer check (automate-client --check) only looks: no job then.
if [ -z "$job" ] && [ -z "${KDL_ANSWER_CHECK:-}" ]; then
  # The engine starts the job in its own working directory, where the
  # screens are.
  job=$(daemon-client --start ./install-job.sh | head -n 1)
  case $job in
    *[!0-9]* | '') ;;
    *) var-client install:job "$job" ;;
  esac
fi

# RUNNING (True/False) and RET from the engine's status block.
RUNNING=
RET=
status=$(daemon-client --status "${job:-0}")
for word in $(printf '%s\n' "$status" | sed -n -e 's/^Running: //p' -e 's/^ret: //p'); do
  if [ -z "$RUNNING" ]; then RUNNING=$word; else RET=$word; fi
done

NOTICE=
if [ "$REQUEST_METHOD" = POST ]; then
  pressed_back && exit 0
  [ "$RUNNING" = False ] && [ "$RET" = 0 ] && exit 0
  NOTICE="Please wait until the installation has finished."
  [ "$RUNNING" = False ] && NOTICE="The installation failed: it cannot go on."
fi

progress=$(var install:progress)
stage=$(var install:stage)
case $RUNNING in
  True)
    refresh='<meta http-equiv="refresh" content="1">'
    job_state="Installing&hellip;"
    ;;
  False)
    refresh=
    # The engine reports a job killed by a signal as 128 plus its number.
    case $RET in
      0) job_state="Finished" ;;
      129 | 1[3-9][0-9] | 2[0-9][0-9]) job_state="Failed (killed by signal $((RET - 128)))" ;;
      *) job_state="Failed (exit status $RET)" ;;
    esac
    ;;
  *)
    refresh=
    job_state="Not started: $(html "$job")"
    ;;
esac

# The bar's width as a class in steps of ten (p0 .. p100): the page carries
# no inline style, which a strict Content-Security-Policy blocks.
bar_step=$(awk -v p="${progress:-0}" 'BEGIN { s = int((p + 5) / 10) * 10; print (s < 0 ? 0 : (s > 100 ? 100 : s)) }')
page_start Install "Installing" "$refresh"
[ -n "$NOTICE" ] && printf '<div class="alert" role="alert">%s</div>\n' "$NOTICE"
cat <<PAGE
<p class="lead">The installation runs in the background as engine job ${job:-?}. This page
follows it; you may leave it open.</p>
<div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100"
aria-valuenow="${progress:-0}"><div class="bar p$bar_step"></div></div>
<table class="facts">
<tr><th>Status</th><td id="job-state">$job_state</td></tr>
<tr><th>Step</th><td>$(html "${stage:-Waiting to start}")</td></tr>
<tr><th>Progress</th><td>${progress:-0}%</td></tr>
</table>
<details><summary>Engine status of the job</summary><pre>$(html "$status")</pre></details>
PAGE
# While the job runs the page has no form: the browser reloads it, and an
# unattended replay asks for it again a second later instead of posting it
# back to back. The buttons come once the job has ended.
if [ "$RUNNING" != True ]; then
  form_start install
  buttons
  printf '</form>\n'
fi
page_end
