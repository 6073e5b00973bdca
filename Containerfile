# Morwick's container image: the Debian package on Debian 12 slim, running as the
# user morwick (uid 10001, which deploy/kubernetes names) with a read-only root file
# system. Build the package first (scripts/package.sh), then:
#   podman build -f Containerfile -t morwick .                 # the image
#   podman build -f Containerfile --target dev -t morwick:dev .   # with SoftHSM2
# Run it read-only, with memory for the Unix sockets and TMPDIR, and the capability
# that memory locking needs:
#   podman run --read-only --tmpfs /tmp --tmpfs /run/morwick --cap-add IPC_LOCK \
#     -v /etc/morwick:/etc/morwick:ro morwick
# scripts/build-image.sh makes the same image from Debian packages alone.
FROM docker.io/library/debian:12-slim AS runtime
COPY dist/morwick_*.deb /tmp/
# The user comes first, with a fixed uid, so the package's postinst keeps it. The
# binary gets the file capability cap_ipc_lock=p: Morwick raises it to lock its memory
# when the runtime allows the capability, and runs without it under --disable-mlock.
RUN groupadd --system --gid 10001 morwick \
 && useradd --system --uid 10001 --gid morwick --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin morwick \
 && apt-get update \
 && apt-get install -y --no-install-recommends /tmp/morwick_*.deb libcap2-bin \
 && setcap cap_ipc_lock=p /usr/bin/morwick \
 && apt-get purge -y --auto-remove libcap2-bin \
 && rm -rf /var/lib/apt/lists/* /tmp/morwick_*.deb
USER 10001:10001
EXPOSE 8080 9402 8008
ENV TMPDIR=/tmp
ENTRYPOINT ["/usr/bin/morwick"]
CMD ["run", "--config", "/etc/morwick/config.yaml"]

# For development only: SoftHSM2 as the PKCS#11 module
# (clientLibraryPath: /usr/lib/softhsm/libsofthsm2.so), its tokens in a volume:
#   podman run ... -v morwick-tokens:/var/lib/softhsm/tokens morwick:dev
FROM runtime AS dev
USER root
RUN apt-get update \
 && apt-get install -y --no-install-recommends softhsm2 \
 && chown morwick:morwick /var/lib/softhsm/tokens \
 && rm -rf /var/lib/apt/lists/*
USER 10001:10001
VOLUME /var/lib/softhsm/tokens
