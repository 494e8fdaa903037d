#!/bin/sh
# The target system: one form with every kind of field the engine fills
# from its variables (text, password, checkbox, radio group, single and
# multiple selection, text area). The values written here are the defaults;
# once a value is stored, the engine shows the stored one. Accepts every
# post.
#
# Inside a form the engine's page parser reads the words form, input,
# select, option and textarea in any tag as its own elements, so no other
# tag or class name in the form may contain them.
. ./common.sh
read_post
[ "$REQUEST_METHOD" = POST ] && exit 0

page_start System "Target system"
cat <<'PAGE'
<p class="lead">Describe the board you are installing. These settings go into the
root file system of the target.</p>
PAGE
form_start system
cat <<'PAGE'
<fieldset>
<legend>Identity</legend>
<label class="row"><span class="lbl">Host name</span>
<input type="text" name="hostname" value="kdl-board" size="32" class="wide"></label>
<label class="row"><span class="lbl">Administrator password</span>
<input type="password" name="rootpw" value="" size="32" class="wide"></label>
<label class="check"><input type="checkbox" name="ssh" value="on" checked>
Start the SSH server at boot</label>
</fieldset>
<fieldset>
<legend>Board</legend>
<label class="check"><input type="radio" name="board" value="arm32" checked>
ARM 32-bit evaluation board</label>
<label class="check"><input type="radio" name="board" value="ppc">
PowerPC communications board</label>
<label class="check"><input type="radio" name="board" value="x86">
x86 industrial PC</label>
</fieldset>
<fieldset>
<legend>Software</legend>
<label class="row"><span class="lbl">Time zone</span>
<select name="timezone" class="wide">
<option value="UTC" selected>UTC</option>
<option value="Europe/Berlin">Europe/Berlin</option>
<option value="America/New_York">America/New York</option>
<option value="Asia/Tokyo">Asia/Tokyo</option>
</select></label>
<label class="row"><span class="lbl">Packages</span>
<select name="packages" multiple size="4" class="wide">
<option value="busybox" selected>BusyBox base utilities</option>
<option value="webserver">Embedded web server</option>
<option value="tracing">Kernel and user-space tracing</option>
<option value="debug">Remote debugging agent</option>
</select></label>
<label class="row"><span class="lbl">Login message</span>
<textarea name="motd" rows="3" cols="40" class="wide">Welcome to KDL Embedded Linux.</textarea></label>
</fieldset>
PAGE
buttons
printf '</form>\n'
page_end
