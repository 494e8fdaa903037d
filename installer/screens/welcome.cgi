#!/bin/sh
# First screen: what the installer will do. Accepts every post.
. ./common.sh
read_post
[ "$REQUEST_METHOD" = POST ] && exit 0

page_start Welcome "Welcome"
cat <<EOF
<p class="lead">This installer puts $PRODUCT on your target board: it asks for the
system's identity and network settings, writes the root file system and boot loader,
and shows a summary before it finishes.</p>
<div class="cards">
<div class="card"><h2>1. Describe the system</h2><p>Host name, administrator password,
board type, time zone and the software to include.</p></div>
<div class="card"><h2>2. Connect it</h2><p>Automatic (DHCP) or fixed network
addresses; the installer checks them before it goes on.</p></div>
<div class="card"><h2>3. Install</h2><p>The installation runs in the background while
this page shows its progress.</p></div>
</div>
<p class="note">Nothing is written to the target before step 3. You can go back to any
earlier screen with the <b>Back</b> button.</p>
EOF
form_start welcome
buttons first "Start"
printf '</form>\n'
page_end
