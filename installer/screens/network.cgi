#!/bin/sh
# Network settings, checked when posted: with fixed addresses, the address
# and the netmask must be IPv4 addresses, the gateway and the name server
# too when given. A post that fails the check is answered with this screen
# again and the reasons; the engine keeps the cursor here and shows the
# values as typed. The Back button is always accepted.
. ./common.sh
read_post

# True when $1 is a dotted-quad IPv4 address.
valid_ipv4() {
  case $1 in
    '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
  esac
  old_ifs=$IFS
  IFS=.
  # shellcheck disable=SC2086 # splitting at the dots is the point
  set -- $1
  IFS=$old_ifs
  [ $# -eq 4 ] || return 1
  for octet; do
    [ ${#octet} -le 3 ] && [ "$octet" -le 255 ] || return 1
  done
}

# ERRORS: one <li> per setting that fails the check.
check_settings() {
  ERRORS=
  [ "$(var network:mode)" = static ] || return 0
  address=$(var network:address)
  netmask=$(var network:netmask)
  gateway=$(var network:gateway)
  dns=$(var network:dns)
  valid_ipv4 "$address" ||
    ERRORS="$ERRORS<li>The address &ldquo;$(html "$address")&rdquo; is not an IPv4 address such as 192.168.1.20.</li>"
  valid_ipv4 "$netmask" ||
    ERRORS="$ERRORS<li>The netmask &ldquo;$(html "$netmask")&rdquo; is not an IPv4 netmask such as 255.255.255.0.</li>"
  [ -z "$gateway" ] || valid_ipv4 "$gateway" ||
    ERRORS="$ERRORS<li>The gateway &ldquo;$(html "$gateway")&rdquo; is not an IPv4 address.</li>"
  [ -z "$dns" ] || valid_ipv4 "$dns" ||
    ERRORS="$ERRORS<li>The name server &ldquo;$(html "$dns")&rdquo; is not an IPv4 address.</li>"
}

ERRORS=
if [ "$REQUEST_METHOD" = POST ]; then
  pressed_back && exit 0
  check_settings
  [ -z "$ERRORS" ] && exit 0
fi

page_start Network "Network settings"
if [ -n "$ERRORS" ]; then
  printf '<div class="alert" role="alert"><b>Please correct these settings:</b><ul>%s</ul></div>\n' \
    "$ERRORS"
fi
cat <<'PAGE'
<p class="lead">How does the target reach the network after its first boot?</p>
PAGE
form_start network
cat <<'PAGE'
<fieldset>
<legend>Addresses</legend>
<label class="check"><input type="radio" name="mode" value="dhcp" checked>
Automatic (DHCP)</label>
<label class="check"><input type="radio" name="mode" value="static">
Fixed addresses</label>
<label class="row"><span class="lbl">Address</span>
<input type="text" name="address" value="" size="20" placeholder="192.168.1.20"></label>
<label class="row"><span class="lbl">Netmask</span>
<input type="text" name="netmask" value="255.255.255.0" size="20"></label>
<label class="row"><span class="lbl">Gateway</span>
<input type="text" name="gateway" value="" size="20" placeholder="optional"></label>
<label class="row"><span class="lbl">Name server</span>
<input type="text" name="dns" value="" size="20" placeholder="optional"></label>
</fieldset>
PAGE
buttons
printf '</form>\n'
page_end
