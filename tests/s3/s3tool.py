#!/usr/bin/python3
"""A look into the test gateway through boto3, independent of the project's
code. Reads S3_ENDPOINT, S3_CA_FILE and S3_KEYS_FILE (set by ceph.sh).

  s3tool.py make-bucket NAME
  s3tool.py list BUCKET [PREFIX]       one "KEY SIZE" line per object
  s3tool.py uploads BUCKET             one line per unfinished multipart upload
"""
import os
import sys

import boto3
from botocore.config import Config


def keys():
    """The S3 user's access key and secret key, as ceph.sh wrote them."""
    with open(os.environ["S3_KEYS_FILE"]) as f:
        access, secret = f.read().split()[:2]
    return access, secret


def client():
    access, secret = keys()
    return boto3.client(
        "s3",
        endpoint_url=os.environ["S3_ENDPOINT"],
        verify=os.environ["S3_CA_FILE"],
        aws_access_key_id=access,
        aws_secret_access_key=secret,
        region_name="us-east-1",
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2},
                      connect_timeout=10, read_timeout=30),
    )


def write_private(path, text):
    """Writes text into a new file only its owner may read (0600)."""
    with open(path, "w") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(text)


def objects(s3, bucket, prefix=""):
    """Every object below prefix as {key: size}, every page read."""
    out = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for o in page.get("Contents", []):
            out[o["Key"]] = o["Size"]
    return out


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    s3 = client()
    verb, bucket = argv[1], argv[2]
    if verb == "make-bucket":
        s3.create_bucket(Bucket=bucket)
    elif verb == "list":
        for key, size in objects(s3, bucket, argv[3] if len(argv) > 3 else "").items():
            print(key, size)
    elif verb == "uploads":
        for u in s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []):
            print(u["Key"], u["UploadId"])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
