# Shared by the sample installer's screen programs: the page frame, the
# navigation buttons, reading a post, and reaching the install engine.
#
# A screen program is a CGI program that the engine runs in its own working
# directory. On GET it prints its page; on POST (the user pressed a button on
# that page) it reads exactly CONTENT_LENGTH bytes of body, and either prints
# nothing (accepted: the engine moves on, or back for the Back button) or
# prints a page (for example a validation message) that is shown instead.
# The engine has already stored the posted fields in its variables, so a
# screen reads them back with var-client.
#
# The engine gives screen programs a fixed environment (PATH, LANG,
# INSTALL_LANG, the request's variables), so KDL_INSTALLER_SOCKET does not
# reach them. The sample's launcher keeps the engine's socket next to the
# engine's working directory; an engine on its usual socket needs nothing.
if [ -z "${KDL_INSTALLER_SOCKET:-}" ] && [ -S ../engine.sock ]; then
  KDL_INSTALLER_SOCKET=$(cd .. && pwd)/engine.sock
  export KDL_INSTALLER_SOCKET
fi

PRODUCT="KDL Embedded Linux"
STEPS="Welcome System Network Install Summary Finish"

# The installer variable $1, or nothing when it is not set.
var() {
  var-client "$1" 2>/dev/null
}

# Writes $1 with the characters that mean something in HTML escaped.
html() {
  printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'
}

# POST_BODY: the posted body, read exactly as long as announced (the engine
# keeps standard input open until the page has been printed).
read_post() {
  POST_BODY=
  if [ "${REQUEST_METHOD:-}" = POST ] && [ "${CONTENT_LENGTH:-0}" -gt 0 ]; then
    POST_BODY=$(head -c "$CONTENT_LENGTH")
  fi
}

# True when the posted form was sent with the Back button.
pressed_back() {
  case "&$POST_BODY" in
    *"&Prev="*) return 0 ;;
  esac
  return 1
}

# Page header up to the start of the panel. $1: the step's name (one of
# STEPS), $2: the heading, $3: extra lines for the page's <head>.
page_start() {
  printf 'Content-type: text/html; charset=utf-8\n\n'
  cat <<EOF
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>$2 - $PRODUCT Installer</title>
<link rel="stylesheet" href="style/installer.css">
<link rel="icon" href="images/favicon.ico">
$3
</head>
<body class="main">
<header class="topbar">
<span class="logo">KDL</span>
<span class="product">$PRODUCT <b>Installer</b></span>
<span class="release">Release 1.0</span>
</header>
<div class="layout">
<nav class="steps" aria-label="Installation steps">
<ol>
EOF
  step_state=done
  for step in $STEPS; do
    if [ "$step" = "$1" ]; then
      printf '<li class="current">%s</li>\n' "$step"
      step_state=todo
    else
      printf '<li class="%s">%s</li>\n' "$step_state" "$step"
    fi
  done
  cat <<EOF
</ol>
</nav>
<main class="panel">
<h1>$2</h1>
EOF
}

# The start of the screen's form; $1 is its name, which prefixes the names
# of the form's variables ("system:hostname").
form_start() {
  printf '<form name="%s" method="post" action="install">\n' "$1"
}

# The button row. Next comes first in the page, so that Enter in a text
# field means Next; the style sheet shows Back on the left. $1 = "first"
# leaves Back out; $2 labels the Next button.
buttons() {
  printf '<div class="buttons">\n'
  printf '<input type="submit" name="Next" value="%s" class="primary">\n' "${2:-Next}"
  if [ "${1:-}" != first ]; then
    printf '<input type="submit" name="Prev" value="Back" class="secondary">\n'
  fi
  printf '</div>\n'
}

page_end() {
  cat <<EOF
</main>
</div>
<footer class="foot">Keldara Technologies &middot; $PRODUCT &middot; Installer engine $(html "$(var version)")</footer>
</body>
</html>
EOF
}
