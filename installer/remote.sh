# Serving the installer to another machine (run-installer.sh --remote): the
# certificate, the pairing folder the gateway keeps, the pairing code and
# what the console shows. Sourced by run-installer.sh; every function uses
# its variables: run (the run folder), remote_address, port, cert, key.

# The pairing code's alphabet: digits and capitals without I, L, O and U,
# which look like 1, 1, 0 and V (the gateway reads I, L and O as typed
# look-alikes). 32 letters: 5 bits each, and a byte taken modulo 32 has no
# bias.
remote_code_alphabet=0123456789ABCDEFGHJKMNPQRSTVWXYZ
remote_code_letters=10

# ADDRESS:PORT into remote_address and port; false when it is not an IPv4
# address and a port.
remote_parse() {
  local address=${1%:*} p=${1##*:} part
  [[ $1 == *:* ]] && [[ $address =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || return 1
  for part in ${address//./ }; do [ $((10#$part)) -le 255 ] || return 1; done
  remote_address=$address
  port=$p
}

# /proc/net/tcp's spelling of remote_address.
remote_address_hex() {
  local a b c d
  IFS=. read -r a b c d <<<"$remote_address"
  printf '%02X%02X%02X%02X' "$d" "$c" "$b" "$a"
}

# Makes the self-signed certificate in the run folder (key mode 0600), or
# checks that --cert and --key belong together. Exports what
# lighttpd-remote.conf reads.
remote_prepare() {
  if [ -z "$cert" ]; then
    cert=$run/tls-cert.pem
    key=$run/tls-key.pem
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$key" -out "$cert" -days 30 -subj "/CN=$remote_address" \
      -addext "subjectAltName=IP:$remote_address" 2>"$run/openssl.log") ||
      { echo "$0: openssl could not make a certificate:" >&2; cat "$run/openssl.log" >&2; return 1; }
    chmod 0600 "$key"
  elif [ "$(openssl x509 -noout -pubkey -in "$cert" 2>/dev/null)" != \
         "$(openssl pkey -pubout -in "$key" 2>/dev/null)" ]; then
    echo "$0: $key is not the private key of the certificate $cert (both PEM files)" >&2
    return 1
  fi
  mkdir -m 0700 "$run/pairing"
  export KDL_HTTP_ADDRESS=$remote_address KDL_HTTP_ORIGIN=https://$remote_address:$port \
    KDL_TLS_CERT=$cert KDL_TLS_KEY=$key KDL_REMOTE_STATE=$run/pairing
  # A browser leaves the port out of Host for the scheme's own port.
  KDL_HTTP_HOST_PATTERN="^${remote_address//./\\.}:$port\$"
  [ "$port" != 443 ] || KDL_HTTP_HOST_PATTERN="^${remote_address//./\\.}(:443)?\$"
  export KDL_HTTP_HOST_PATTERN
  remote_paused_at=
}

# A fresh pairing code from the system's random source: only its digest is
# kept, and the session paired with the last one ends. Prints it.
remote_new_code() {
  local byte code=
  for byte in $(od -An -N"$remote_code_letters" -tu1 /dev/urandom); do
    code+=${remote_code_alphabet:$((byte % 32)):1}
  done
  [ ${#code} -eq "$remote_code_letters" ] || { echo "$0: no pairing code: /dev/urandom gave too little" >&2; return 1; }
  (
    flock 9
    printf '%s' "$code" | sha256sum | cut -d' ' -f1 >"$run/pairing/code.sha256.new"
    mv "$run/pairing/code.sha256.new" "$run/pairing/code.sha256"
    rm -f "$run/pairing/session.sha256"
  ) 9>"$run/pairing/lock"
  echo "Pairing code: ${code:0:5}-${code:5}"
}

# The lines to open the installer from another machine.
remote_announce() {
  local url=https://$remote_address:$port/ fingerprint
  fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$cert")
  echo "KDL installer: open $url in a web browser"
  echo "Certificate SHA-256 fingerprint: ${fingerprint#*=}"
  remote_new_code
  if command -v qrencode >/dev/null; then
    qrencode -t UTF8 "$url"
  else
    echo "(qrencode is not installed: no QR code of the address)"
  fi
  echo "Ctrl-C stops it; kill -USR1 $$ prints a new pairing code and ends the paired session"
}

# Says on the console when the gateway has paused pairing.
remote_watch() {
  local stamp
  stamp=$(stat -c %Y "$run/pairing/paused-until" 2>/dev/null) || return 0
  [ "$stamp" = "$remote_paused_at" ] && return 0
  remote_paused_at=$stamp
  echo "KDL installer: five wrong pairing codes within a minute; pairing is paused for a minute" >&2
}
