"""The export file's close failing: a close(2) error cannot be provoked on a local file system, so a
small preloaded library makes close() of one named file fail with EIO after really closing it."""
import pytest

from conftest import build_preload_library

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Closes fd; reports EIO when it was open on the file named by CLOSE_FAILS_FOR. */
int close(int fd) {
  static int (*real_close)(int);
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const char* target = getenv("CLOSE_FAILS_FOR");
  char link[64], path[4096];
  ssize_t n = -1;
  if (target) {
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = readlink(link, path, sizeof path - 1);
  }
  int rc = real_close(fd);
  if (n > 0) {
    path[n] = 0;
    if (strcmp(path, target) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return rc;
}
"""


@pytest.fixture(scope="session")
def close_fails_shim(tmp_path_factory):
    return build_preload_library(tmp_path_factory, "shim", SHIM, "-ldl")


@pytest.fixture
def failing_close(monkeypatch, tmp_path, close_fails_shim):
    """Makes closing tmp_path/out.yml fail in the runs that follow."""
    monkeypatch.setenv("LD_PRELOAD", close_fails_shim)
    monkeypatch.setenv("CLOSE_FAILS_FOR", str(tmp_path / "out.yml"))
    # A sanitizer build wants its runtime first among the loaded libraries; the shim only wraps close().
    monkeypatch.setenv("ASAN_OPTIONS", "verify_asan_link_order=0")


def test_close_failure_after_a_complete_export_is_the_report(keyloom, tmp_path, endpoint, clean_store, failing_close):
    clean_store.put("/services/config/app/port", "8080")
    r = keyloom("-etcd", endpoint, "-import", "-file", "out.yml", cwd=tmp_path)
    assert r.status == 2
    assert r.panic_lines() == ["panic: close out.yml: input/output error\n"]
    assert (tmp_path / "out.yml").read_bytes() == b'services:\n  config:\n    app:\n      port: "8080"\n'


def test_close_failure_after_a_failed_export_adds_a_second_line(keyloom, tmp_path, failing_close):
    r = keyloom("-etcd", "127.0.0.1:1", "-import", "-file", "out.yml", "-timeout", "300ms", cwd=tmp_path)
    assert r.status == 2
    assert r.panic_lines() == ["panic: context deadline exceeded\n", "\tpanic: close out.yml: input/output error\n"]
    assert (tmp_path / "out.yml").read_bytes() == b""


def test_provisioning_does_not_touch_a_file_named_like_the_export(keyloom, tmp_path, endpoint, clean_store,
                                                                   failing_close):
    (tmp_path / "out.yml").write_text("a: 1\n")
    r = keyloom("-etcd", endpoint, "-file", "out.yml", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
