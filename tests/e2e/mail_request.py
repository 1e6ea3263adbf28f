"""Send requests for end-to-end tests: post a batch of mails to a running
service and read its reply.

    reply = send(svc, mail1, mail2, timeout=60.0)   # the reply's JSON
    errors(reply)   # [(callbackParameter, errorMessage)], in the reply's order

send asserts the 200: a mail's failure is in its output, never in the
status.
"""

import json

ROUTE = "/notification/mail/send"


def send(svc, *mails, timeout=60.0, request_id="r"):
    status, _, body = svc.post(ROUTE, json.dumps({"requestId": request_id,
                                                  "inputs": list(mails)}).encode(),
                               timeout=timeout)
    assert status == 200
    return json.loads(body)


def errors(reply):
    """Each mail's error message, in the reply's order, by tag."""
    return [(o["callbackParameter"], o["errorMessage"]) for o in reply["results"]["outputs"]]
