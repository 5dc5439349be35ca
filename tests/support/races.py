"""Calls into the kernel while another thread writes into the arrays it reads."""
import threading
import time

import numpy as np


def call_while_scribbled(scribble, call, refusals=(ValueError,), seconds=1.0):
    """Repeats ``call()`` for ``seconds`` while a writer thread repeats
    ``scribble(rng)``, each time writing hostile values into the arrays and
    putting the saved ones back. A refusal of type ``refusals`` is fine: the
    test is that nothing crashes."""
    done = threading.Event()

    def writer():
        rng = np.random.default_rng(5)
        while not done.is_set():
            scribble(rng)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                call()
            except refusals:
                pass
    finally:
        done.set()
        thread.join()
