# keyloom-sync's runtime image: Debian 12 slim and the project's own Debian package, installed by
# apt so that the image holds exactly the libraries the package depends on, and gets their security
# updates each time it is built again.
#
# Build it with `make image` (scripts/build-image): the build context is a directory holding the
# package of `make deb` as keyloom.deb, nothing else. Run it as
#   podman run --rm -v /etc/keyloom:/etc/keyloom:ro -e ETCDCTL_ENDPOINTS=... localhost/keyloom:VERSION -watch -file ...
FROM docker.io/library/debian:bookworm-slim

ARG VERSION=unknown
ARG REVISION=unknown
ARG SOURCE=unknown
LABEL org.opencontainers.image.title="keyloom-sync" \
      org.opencontainers.image.description="keyloom-sync keeps etcd v3 keys as YAML bootstrap files say" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.licenses="Apache-2.0" \
      org.opencontainers.image.base.name="docker.io/library/debian:bookworm-slim"

# The package's Depends only (no Recommends: ca-certificates is left out, the store's CA is given
# by ETCDCTL_CACERT); the package lists, apt's caches and logs are not kept.
COPY keyloom.deb /tmp/keyloom.deb
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/keyloom.deb \
 && rm -rf /tmp/keyloom.deb /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/debconf/*-old \
           /var/log/apt /var/log/dpkg.log /var/log/alternatives.log \
 && keyloom-sync -version

# A user that owns nothing in the image; the files it reads are mounted read-only.
USER 65532:65532
ENTRYPOINT ["keyloom-sync"]
