#!/bin/sh
# A summary of the answers, read back from the engine's variables with
# var-client (the names are the form's name, ":" and the field's name).
# Accepts every post.
. ./common.sh
read_post
[ "$REQUEST_METHOD" = POST ] && exit 0

# One row of the table: $1 the label, $2 the value, shown escaped and, where
# it has several lines (a text area's), as lines.
row() {
  printf '<tr><th>%s</th><td>%s</td></tr>\n' "$1" "$(html "$2" | sed '$!s/$/<br>/')"
}

yes_no() {
  if [ -n "$1" ]; then echo yes; else echo no; fi
}

board=$(var system:board)
case $board in
  arm32) board="ARM 32-bit evaluation board" ;;
  ppc) board="PowerPC communications board" ;;
  x86) board="x86 industrial PC" ;;
esac
if [ -n "$(var system:rootpw)" ]; then password="set"; else password="not set (login without password)"; fi
if [ "$(var network:mode)" = static ]; then
  network="fixed: $(var network:address) / $(var network:netmask)"
  [ -n "$(var network:gateway)" ] && network="$network, gateway $(var network:gateway)"
  [ -n "$(var network:dns)" ] && network="$network, name server $(var network:dns)"
else
  network="automatic (DHCP)"
fi

page_start Summary "Summary"
cat <<'PAGE'
<p class="lead">The target has been installed with these settings. Go back to change
the identity or the network, or finish the installation.</p>
<table class="facts summary">
PAGE
row "Host name" "$(var system:hostname)"
row "Administrator password" "$password"
row "SSH server" "$(yes_no "$(var system:ssh)")"
row "Board" "$board"
row "Time zone" "$(var system:timezone)"
row "Packages" "$(var system:packages | sed 's/&/, /g')"
row "Login message" "$(var system:motd)"
row "Network" "$network"
row "Installation job" "$(var install:job) ($(var install:stage))"
printf '</table>\n'
form_start summary
buttons "" "Finish"
printf '</form>\n'
page_end
