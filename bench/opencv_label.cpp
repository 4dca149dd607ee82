// The image route to eps = 2 grouping: draw the points into a bit image the
// size of their bounding box and label its 8-connected components.
#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "baselines.h"

struct opencv_labels::images {
    cv::Mat bits;   // CV_8U, 1 where a point lies
    cv::Mat labels; // CV_32S, written by connectedComponents
};

opencv_labels::opencv_labels(int threads) : im_(std::make_unique<images>())
{
    cv::setNumThreads(threads);
}

opencv_labels::~opencv_labels() = default;

const char *opencv_labels::version() { return CV_VERSION; }

int32_t opencv_labels::label(int32_t n, const xy_pt *points, int32_t *labels)
{
    if (n < 1)
        return -1;
    int32_t x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (int32_t i = 1; i < n; i++) {
        x0 = std::min(x0, points[i].x);
        x1 = std::max(x1, points[i].x);
        y0 = std::min(y0, points[i].y);
        y1 = std::max(y1, points[i].y);
    }
    // create() keeps the buffer when the size repeats; the clearing is part of
    // what rasterising costs.
    im_->bits.create(y1 - y0 + 1, x1 - x0 + 1, CV_8U);
    im_->bits.setTo(0);
    for (int32_t i = 0; i < n; i++)
        im_->bits.at<uint8_t>(points[i].y - y0, points[i].x - x0) = 1;
    const int found = cv::connectedComponents(im_->bits, im_->labels, 8, CV_32S);
    for (int32_t i = 0; i < n; i++)
        labels[i] = im_->labels.at<int32_t>(points[i].y - y0, points[i].x - x0);
    return found;
}

size_t opencv_labels::bytes() const
{
    return im_->bits.total() * im_->bits.elemSize() +
           im_->labels.total() * im_->labels.elemSize();
}
