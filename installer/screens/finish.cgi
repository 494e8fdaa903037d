#!/bin/sh
# The finish screen (set with screen-client -f): the installer always ends
# here, and the screen always prints its page, so a reload or a second post
# shows it again.
. ./common.sh
read_post

page_start Finish "Installation complete"
cat <<PAGE
<div class="success">
<p class="big">$(html "$(var system:hostname)") is ready.</p>
<p>Remove the installation medium and restart the board. It boots $PRODUCT with the
settings you chose.</p>
</div>
<p class="note">You can close this window. To stop the installer, press Ctrl-C in the
terminal where it runs.</p>
PAGE
page_end
