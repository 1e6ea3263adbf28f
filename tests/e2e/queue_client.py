"""Requests of the queued mode for end-to-end tests.

    status, headers, reply = queue_send(svc, mail1, ..., headers=None)
        posts with "Prefer: respond-async" (unless headers say otherwise)
    doc_status, doc = request_state(svc, request_id, method="GET", headers=None)
    doc = wait_for(svc, request_id, done, timeout=30)
        polls the status document until done(doc) holds
"""

import json
import time

ROUTE = "/notification/mail/send"
REQUESTS = "/notification/mail/requests/"
ASYNC = {"Prefer": "respond-async"}


def queue_send(svc, *mails, headers=None, request_id="r", timeout=30.0):
    status, head, body = svc.post(ROUTE, json.dumps({"requestId": request_id,
                                                     "inputs": list(mails)}).encode(),
                                  headers=ASYNC if headers is None else headers, timeout=timeout)
    return status, head, json.loads(body)


def request_state(svc, request_id, method="GET", headers=None):
    status, _, body = svc.post(REQUESTS + request_id, method=method, headers=headers)
    return status, json.loads(body) if body else None


def final(doc):
    return all(m["status"] in ("sent", "failed", "in-doubt", "cancelled") for m in doc["mails"])


def wait_for(svc, request_id, done=final, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        status, doc = request_state(svc, request_id)
        assert status == 200, doc
        if done(doc):
            return doc
        if time.monotonic() > deadline:
            raise TimeoutError(f"request {request_id}: {doc}")
        time.sleep(0.1)


def request_id_of(headers):
    location = headers["Location"]
    assert location.startswith(REQUESTS)
    return location[len(REQUESTS):]
