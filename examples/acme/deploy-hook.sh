#!/bin/sh
# Installs a certificate that certbot or lego has just issued or renewed, for
# lumbra, and reloads lumbra, which then uses it for new connections
# without dropping any. See "Certificates from ACME" in docs/operations.md.
#
#   certbot ... --deploy-hook /usr/local/sbin/lumbra-deploy-hook
#   lego ... run --run-hook /usr/local/sbin/lumbra-deploy-hook
#   lego ... renew --renew-hook /usr/local/sbin/lumbra-deploy-hook
#
# Environment (all optional):
#   LUMBRA_TLS_DIR  where fullchain.pem and privkey.pem go
#                   (default /etc/lumbra/tls, as CertFile and KeyFile name them)
#   LUMBRA_RELOAD   the command that reloads lumbra
#                   (default: systemctl reload lumbra)
#   LUMBRA_KEY_OWNER  user[:group] given the key (default: it stays root's,
#                   mode 0600, for systemd's LoadCredential to hand over)
set -eu

tls_dir=${LUMBRA_TLS_DIR:-/etc/lumbra/tls}
reload=${LUMBRA_RELOAD:-systemctl reload lumbra}

if [ -n "${RENEWED_LINEAGE:-}" ]; then # certbot
    cert=$RENEWED_LINEAGE/fullchain.pem
    key=$RENEWED_LINEAGE/privkey.pem
elif [ -n "${LEGO_CERT_PATH:-}" ]; then # lego (its .crt holds the chain)
    cert=$LEGO_CERT_PATH
    key=$LEGO_CERT_KEY_PATH
else
    echo "lumbra-deploy-hook: run me from certbot (--deploy-hook) or lego (--run-hook," \
        "--renew-hook)" >&2
    exit 2
fi

# A pair that does not fit would fail the reload; refuse it here, before
# anything is replaced.
cert_key=$(openssl x509 -in "$cert" -noout -pubkey | openssl pkey -pubin -outform DER | od -An -tx1)
key_key=$(openssl pkey -in "$key" -pubout -outform DER | od -An -tx1)
if [ "$cert_key" != "$key_key" ]; then
    echo "lumbra-deploy-hook: $key does not belong to the certificate in $cert" >&2
    exit 1
fi

# New files under temporary names, then renamed into place: lumbra never
# reads half a file, nor a new key with the old certificate.
umask 077
mkdir -p "$tls_dir"
cp "$cert" "$tls_dir/.fullchain.pem.new"
cp "$key" "$tls_dir/.privkey.pem.new"
chmod 0644 "$tls_dir/.fullchain.pem.new"
chmod 0600 "$tls_dir/.privkey.pem.new"
if [ -n "${LUMBRA_KEY_OWNER:-}" ]; then
    chown "$LUMBRA_KEY_OWNER" "$tls_dir/.privkey.pem.new"
fi
mv -f "$tls_dir/.privkey.pem.new" "$tls_dir/privkey.pem"
mv -f "$tls_dir/.fullchain.pem.new" "$tls_dir/fullchain.pem"

$reload
echo "lumbra-deploy-hook: installed $(openssl x509 -in "$tls_dir/fullchain.pem" -noout \
    -subject -enddate | tr '\n' ' ')and reloaded" >&2
