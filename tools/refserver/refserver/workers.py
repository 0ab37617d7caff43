"""Threads that serve connections, kept for the next connection instead of one new thread each."""

import queue
import threading


class WorkerPool:
    """Runs each job on an idle worker, or on a new one when every worker is busy (a stalled
    request never holds up the next). Workers wait for their next job, so a run of short
    connections costs no thread start each."""

    def __init__(self, name="refserver-worker"):
        self.name = name
        self.jobs = queue.SimpleQueue()
        self.lock = threading.Lock()
        self.idle = 0
        self.workers = []

    def submit(self, job, *args):
        with self.lock:
            if self.idle:
                self.idle -= 1  # that worker takes this job; it counts itself idle again after
            else:
                worker = threading.Thread(target=self._work, name=self.name, daemon=True)
                worker.start()
                self.workers.append(worker)
        self.jobs.put((job, args))

    def stop(self):
        """Ends the workers once they have finished the jobs they hold."""
        with self.lock:
            count = len(self.workers)
        for _ in range(count):
            self.jobs.put(None)

    def _work(self):
        while True:
            item = self.jobs.get()
            if item is None:
                return
            job, args = item
            try:
                job(*args)
            finally:
                with self.lock:
                    self.idle += 1
